#pragma once

// The example service's tables and its routes: notes filed under categories,
// with guarded create, read, update, delete and query endpoints answering
// envelopes, and the host application that serves them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <korvantis_core/korvantis_core.hpp>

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

// The routes (module "example.notes") under /api: /categories and /notes,
// each with POST "", GET/PUT/DELETE "/{id}" and POST "/query", all guarded;
// the login (module "example.auth") at POST /auth/token.

/// The host application: the framework's bootstrap over the router package
/// "example"; at start it gives each default administrator without a user row
/// one, with the password in KORVANTIS_ADMIN_PASSWORD (none: no user).
class ExampleApplication : public korvantis_core::BaseApplication {
 public:
  void application_init(korvantis::web::Application& app) override;
  korvantis::Task<void> application_load() override;
  korvantis::Task<void> application_unload() override;

  /// Adds the user `name` with a hash of `password` unless that name exists.
  static korvantis::Task<void> ensure_user(std::string name, std::string password);
};

/// Builds the application (banner, registries, routers, handlers); serve its
/// `app`, or call run().
std::unique_ptr<ExampleApplication> make_application();

}  // namespace example
