#pragma once

// The example service's tables and its routes: notes filed under categories,
// with create, read, update, delete and query endpoints answering envelopes.

#include <cstdint>
#include <optional>
#include <string>

#include <memory>

#include <korvantis/model/model.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/router.hpp>

namespace example {

namespace km = korvantis::model;

/// The database entry of the settings that holds these tables.
inline constexpr const char* kDatabase = "Example";

struct Category {
  KORVANTIS_TABLE(.name = "category", .comment = "note categories", .registry = "Example")
  KORVANTIS_MODEL(Category,
    (std::optional<std::int64_t>, category_id, .primary_key()),  // none: numbered by the database
    (std::string, name, .min_length(1).max_length(50).unique()))
};

struct CategoryCreate {
  KORVANTIS_MODEL(CategoryCreate, (std::string, name, .min_length(1).max_length(50)))
};

struct Note {
  KORVANTIS_TABLE(.name = "note", .comment = "notes", .registry = "Example")
  KORVANTIS_MODEL(Note,
    (std::int64_t, note_id, .primary_key().default_factory(&note_id_factory)),
    (std::optional<std::int64_t>, category_id, .foreign_key("category.category_id").index()),
    (std::string, title, .min_length(1).max_length(120)),
    (std::optional<std::string>, body),
    (std::int32_t, rank, .default_value(0)),
    (km::DateTime, created, .default_factory(&km::DateTime::now)))

  static std::int64_t note_id_factory();
};

struct NoteCreate {
  KORVANTIS_MODEL(NoteCreate,
    (std::string, title, .min_length(1).max_length(120)),
    (std::optional<std::int64_t>, category_id),
    (std::optional<std::string>, body),
    (std::int32_t, rank, .default_value(0)))
};

/// Every field optional: only the ones a client sends are changed.
struct NoteUpdate {
  KORVANTIS_MODEL(NoteUpdate,
    (std::optional<std::string>, title, .min_length(1).max_length(120)),
    (std::optional<std::int64_t>, category_id),
    (std::optional<std::string>, body),
    (std::optional<std::int32_t>, rank))
};

/// The routes under /api: /categories and /notes, each with POST "",
/// GET/PUT/DELETE "/{id}" and POST "/query".
korvantis::web::Router make_router();

/// The service's application: title and version from the settings, the
/// routes, the central exception handlers, and a lifespan that creates the
/// missing tables before serving.
std::unique_ptr<korvantis::web::Application> make_application();

}  // namespace example
