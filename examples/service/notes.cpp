#include "notes.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <korvantis/model/errors.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis/web/errors.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/exception/fault_hooks.hpp>
#include <korvantis_core/schemas/query_schema.hpp>
#include <korvantis_core/services/record_store.hpp>
#include <korvantis_core/services/session_provider.hpp>
#include <korvantis_core/tools/filter_compiler.hpp>
#include <korvantis_core/tools/schema_probe.hpp>
#include <korvantis_core/utils/reply_builder.hpp>
#include <korvantis_core/utils/serial_minter.hpp>

namespace example {

KORVANTIS_REGISTER_TABLE(Category);
KORVANTIS_REGISTER_TABLE(Note);

std::int64_t Note::note_id_factory() { return korvantis_core::get_primary_id(); }

namespace {

namespace web = korvantis::web;
namespace json = korvantis::json;
using korvantis::Task;
using korvantis_core::DataService;
using korvantis_core::QueryBuilder;
using korvantis_core::QueryRequest;
using korvantis_core::ResponseUtil;

// One session per request, closed after the reply; endpoints commit what they keep.
struct Db {
  korvantis_core::SessionProvider provider;
  std::shared_ptr<korvantis::sql::AsyncSession> session;
};

const web::Dependency<Db>& database() {
  static const web::Dependency<Db> dependency(
      [](web::Context&) -> Task<Db> {
        Db db{korvantis_core::DBEngineService::get_async_session(kDatabase), nullptr};
        db.session = co_await db.provider.next();
        co_return db;
      },
      [](Db& db, std::exception_ptr) -> Task<void> { co_await db.provider.finish(); }, "database");
  return dependency;
}

// A body that fails validation is a request error located under "body".
[[noreturn]] void body_error(const km::ValidationError& e) {
  json::array errors;
  for (const km::ErrorDetail& d : e.details()) {
    json::array loc{"body"};
    for (const auto& item : d.loc) {
      if (const auto* name = std::get_if<std::string>(&item)) {
        loc.emplace_back(*name);
      } else {
        loc.emplace_back(std::get<std::int64_t>(item));
      }
    }
    json::object record = web::validation_error_record(d.type, std::move(loc), d.msg, d.input);
    if (!d.ctx.empty()) record["ctx"] = d.ctx;
    errors.emplace_back(std::move(record));
  }
  throw web::RequestValidationError(std::move(errors));
}

template <class T>
T body(web::Context& ctx) {
  try {
    return km::validate<T>(ctx.json());
  } catch (const km::ValidationError& e) {
    body_error(e);
  }
}

QueryRequest query_body(web::Context& ctx) {
  try {
    return QueryRequest::from_json(ctx.json());
  } catch (const km::ValidationError& e) {
    body_error(e);
  }
}

template <class T>
web::Response record(const T& row) {
  return ResponseUtil::success({.data = korvantis_core::Payload(QueryBuilder::build_record(row), km::type_name<T>())});
}

// The five routes of one table model.
template <class Entity, class Create, class Update>
void mount(web::Router& router, const std::string& prefix) {
  web::RouteOptions with_db{.dependencies = {database()}};
  router.post(prefix, [](web::Context& ctx) -> Task<web::Response> {
    Db& db = co_await ctx.get(database());
    Create input = body<Create>(ctx);
    auto row = co_await DataService::create<Entity>(*db.session, std::move(input));
    co_return record(*row);
  }, with_db);
  router.get(prefix + "/{id:int}", [](web::Context& ctx) -> Task<web::Response> {
    Db& db = co_await ctx.get(database());
    auto row = co_await DataService::read<Entity>(*db.session, ctx.path<std::int64_t>("id"));
    co_return record(*row);
  }, with_db);
  router.put(prefix + "/{id:int}", [](web::Context& ctx) -> Task<web::Response> {
    Db& db = co_await ctx.get(database());
    Update input = body<Update>(ctx);
    auto row = co_await DataService::update<Entity>(*db.session, ctx.path<std::int64_t>("id"), std::move(input));
    co_return record(*row);
  }, with_db);
  router.delete_(prefix + "/{id:int}", [](web::Context& ctx) -> Task<web::Response> {
    Db& db = co_await ctx.get(database());
    co_await DataService::delete_<Entity>(*db.session, ctx.path<std::int64_t>("id"));
    co_return ResponseUtil::success({.data = true});
  }, with_db);
  router.post(prefix + "/query", [](web::Context& ctx) -> Task<web::Response> {
    Db& db = co_await ctx.get(database());
    QueryRequest query = query_body(ctx);
    auto result = co_await DataService::query<Entity>(*db.session, query);
    if (auto* page = std::get_if<korvantis_core::Paging>(&result)) {
      co_return ResponseUtil::success({.data = korvantis_core::Payload(std::move(*page).to_json(), "Paging")});
    }
    co_return ResponseUtil::success({.data = std::move(std::get<json::array>(result))});
  }, with_db);
}

// Categories are only created and listed whole: an update is a new name.
struct CategoryUpdate {
  KORVANTIS_MODEL(CategoryUpdate, (std::optional<std::string>, name, .min_length(1).max_length(50)))
};

}  // namespace

web::Router make_router() {
  web::Router router(web::RouterOptions{.prefix = "/api", .tags = {"example"}});
  mount<Category, CategoryCreate, CategoryUpdate>(router, "/categories");
  mount<Note, NoteCreate, NoteUpdate>(router, "/notes");
  return router;
}

std::unique_ptr<web::Application> make_application() {
  const auto& config = korvantis_core::AppConfig();
  auto app = std::make_unique<web::Application>(web::ApplicationOptions{
      .title = config.webapp.name,
      .description = config.webapp.name + "接口文档",
      .version = config.webapp.version,
      .lifespan = [](web::Application&, web::Serving serving) -> Task<void> {
        // Missing tables are created before the first request.
        co_await korvantis_core::DatabaseChecker::metadata_to_database(
            korvantis::sql::Registry::of(kDatabase).metadata(), kDatabase);
        co_await serving.serve();
      }});
  app->include_router(make_router());
  korvantis_core::register_exception_handlers(*app);
  return app;
}

}  // namespace example
