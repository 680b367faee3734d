// host/notes.cpp: the module "host.notes": the host's own table, written and
// read through the data service on the database entry "Host"
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <korvantis_core/korvantis_core.hpp>

namespace host {

namespace json = korvantis::json;
namespace web = korvantis::web;
using korvantis::Task;
using namespace korvantis_core;

// A table model: the table "note" of the database entry "Host".
struct Note {
  KORVANTIS_TABLE(.name = "note", .registry = "Host")
  KORVANTIS_MODEL(Note,
    (std::optional<std::int64_t>, note_id, .primary_key()),  // none: numbered by the database
    (std::string, text, .min_length(1).max_length(200)))
};
KORVANTIS_REGISTER_TABLE(Note);  // joins the registry of "Host"

// What a client sends to create one.
struct NoteCreate {
  KORVANTIS_MODEL(NoteCreate, (std::string, text, .min_length(1).max_length(200)))
};

// Guarded: the role "admin" gets ("note", "write") and ("note", "read").
AuthRouter notes(AuthRouterOptions{.default_role = "admin", .auth_obj = "note", .db_config_name = "Host"},
                 web::RouterOptions{.tags = {"host"}});

// POST /notes {"text"}: the new row, committed, with its number.
Task<web::Response> create(web::Context& ctx) {
  RequestSession& db = co_await ctx.get(notes.get_async_session());  // a session on "Host"
  auto row = co_await DataService::create<Note>(*db, ctx.body<NoteCreate>());
  co_return ResponseUtil::success({.data = *row});
}

// GET /notes/{id}: the row; code 404 when there is none.
Task<web::Response> read(web::Context& ctx) {
  RequestSession& db = co_await ctx.get(notes.get_async_session());
  auto row = co_await DataService::read<Note>(*db, ctx.path<std::int64_t>("id"));
  co_return ResponseUtil::success({.data = *row});
}

// POST /notes/query, a JSON query: the matching rows as records, or with
// "paging": true one page of them and the number of all that match.
Task<web::Response> query(web::Context& ctx) {
  RequestSession& db = co_await ctx.get(notes.get_async_session());
  QueryRequest request = ctx.body<QueryRequest>();  // values within webapp.max_query_text_bytes
  QueryResult result = co_await DataService::query<Note>(*db, request);
  if (auto* page = std::get_if<Paging>(&result)) {
    co_return ResponseUtil::success({.data = std::move(*page)});
  }
  co_return ResponseUtil::success({.data = std::move(std::get<json::array>(result))});
}

}  // namespace host

KORVANTIS_MODULE("host.notes", [](korvantis::modules::Module& m) {
  host::notes.post("/notes", &host::create, {}, korvantis_core::GuardOptions{.auth_act = "write"});
  host::notes.get("/notes/{id:int}", &host::read, {}, korvantis_core::GuardOptions{.auth_act = "read"});
  host::notes.post("/notes/query", &host::query, {}, korvantis_core::GuardOptions{.auth_act = "read"});
  m.bind("router", host::notes);
  // The registry binding: in mode dev the missing tables of "Host" are created at start.
  m.bind("registry", korvantis::sql::Registry::of("Host"));
});
