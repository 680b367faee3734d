#include "notes.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <korvantis_core/korvantis_core.hpp>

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
      [](web::Context& ctx) -> Task<Db> {
        Db db{korvantis_core::DBEngineService::get_async_session(kDatabase), nullptr};
        db.session = co_await db.provider.next(ctx.request());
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

template <class T>
web::Response record(const T& row) {
  return ResponseUtil::success({.data = korvantis_core::Payload(QueryBuilder::build_record(row), km::type_name<T>())});
}

// The five routes of one table model, guarded: reading needs the router's
// object with the action "read", changing it "write".
template <class Entity, class Create, class Update>
void mount(korvantis_core::AuthRouter& router, const std::string& prefix) {
  using korvantis_core::GuardOptions;
  web::RouteOptions with_db{.dependencies = {database()}};
  router.post(prefix, [](web::Context& ctx) -> Task<web::Response> {
    Db& db = co_await ctx.get(database());
    Create input = body<Create>(ctx);
    auto row = co_await DataService::create<Entity>(*db.session, std::move(input));
    co_return record(*row);
  }, with_db, GuardOptions{.auth_act = "write"});
  router.get(prefix + "/{id:int}", [](web::Context& ctx) -> Task<web::Response> {
    Db& db = co_await ctx.get(database());
    auto row = co_await DataService::read<Entity>(*db.session, ctx.path<std::int64_t>("id"));
    co_return record(*row);
  }, with_db, GuardOptions{.auth_act = "read"});
  router.put(prefix + "/{id:int}", [](web::Context& ctx) -> Task<web::Response> {
    Db& db = co_await ctx.get(database());
    Update input = body<Update>(ctx);
    auto row = co_await DataService::update<Entity>(*db.session, ctx.path<std::int64_t>("id"), std::move(input));
    co_return record(*row);
  }, with_db, GuardOptions{.auth_act = "write"});
  router.delete_(prefix + "/{id:int}", [](web::Context& ctx) -> Task<web::Response> {
    Db& db = co_await ctx.get(database());
    co_await DataService::delete_<Entity>(*db.session, ctx.path<std::int64_t>("id"));
    co_return ResponseUtil::success({.data = true});
  }, with_db, GuardOptions{.auth_act = "write"});
  router.post(prefix + "/query", [](web::Context& ctx) -> Task<web::Response> {
    Db& db = co_await ctx.get(database());
    QueryRequest query = ctx.body<QueryRequest>();  // bounded by webapp.max_query_text_bytes
    auto result = co_await DataService::query<Entity>(*db.session, query);
    if (auto* page = std::get_if<korvantis_core::Paging>(&result)) {
      co_return ResponseUtil::success({.data = std::move(*page)});
    }
    co_return ResponseUtil::success({.data = std::move(std::get<json::array>(result))});
  }, with_db, GuardOptions{.auth_act = "read"});
}

// Categories are only created and listed whole: an update is a new name.
struct CategoryUpdate {
  KORVANTIS_MODEL(CategoryUpdate, (std::optional<std::string>, name, .min_length(1).max_length(50)))
};

// The guarded routers; the role "admin" holds their permissions once the
// policy is rebuilt at start (auth.rebuild_auth_rule, default_admin_roles).
korvantis_core::AuthRouter categories_router(
    korvantis_core::AuthRouterOptions{.default_role = "admin", .auth_obj = "category"},
    web::RouterOptions{.prefix = "/api", .tags = {"example"}});
korvantis_core::AuthRouter notes_router(korvantis_core::AuthRouterOptions{.default_role = "admin", .auth_obj = "note"},
                                        web::RouterOptions{.prefix = "/api", .tags = {"example"}});

}  // namespace
}  // namespace example

// A router module of the package "example" that the settings' routers name:
// its routes are declared when the bootstrap scans the package, and the
// registry it binds gets its missing tables created at start in mode "dev".
KORVANTIS_MODULE("example.notes", [](korvantis::modules::Module& m) {
  using namespace example;
  mount<Category, CategoryCreate, CategoryUpdate>(categories_router, "/categories");
  mount<Note, NoteCreate, NoteUpdate>(notes_router, "/notes");
  m.bind("categories_router", categories_router);
  m.bind("notes_router", notes_router);
  m.bind("example_registry", korvantis::sql::Registry::of(kDatabase));
});
