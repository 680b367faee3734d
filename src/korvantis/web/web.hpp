#pragma once

// The web layer in one include: application, routers, dependencies, errors.
//
//   web::Dependency<Session> session(                      // a resource: opened per request,
//       [](web::Context&) -> Task<Session> { co_return co_await open(); },
//       [](Session& s, std::exception_ptr) -> Task<void> { co_await s.close(); },  // closed after the endpoint
//       "session");
//   web::Dependency<User> current_user([](web::Context& ctx) -> Task<User> {
//     Session& db = co_await ctx.get(session);              // a dependency of a dependency
//     co_return co_await load_user(db, ctx.header<std::string>("x-user"));
//   });
//   web::Router router({.prefix = "/users", .tags = {"users"}});
//   router.get("/{id:int}", [](web::Context& ctx) -> Task<web::Response> {
//     User& user = ctx.value(current_user);                 // evaluated before the endpoint
//     auto id = ctx.path<std::int64_t>("id");               // path, query, header, body<Model>()
//     co_return web::json_response(boost::json::object{{"id", id}, {"by", user.name}});
//   }, {.dependencies = {session, current_user}});          // evaluated once each, in this order
//   web::Application app({.title = "demo", .lifespan = my_lifespan});
//   app.include_router(router, {.prefix = "/api"});
//   app.add_exception_handler<MyError>(handler);            // nearest base class wins
//   app.add_status_handler(404, not_found);                 // wins for HttpException 404
//   web::Server(app, {.port = 8000, .workers = 4}).run();  // until SIGINT/SIGTERM
#include <korvantis/web/application.hpp>
#include <korvantis/web/dependency.hpp>
#include <korvantis/web/errors.hpp>
#include <korvantis/web/http.hpp>
#include <korvantis/web/router.hpp>
#include <korvantis/web/security.hpp>
#include <korvantis/web/server.hpp>
