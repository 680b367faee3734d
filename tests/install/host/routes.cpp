// host/routes.cpp: the module "host.routes" of the router package "host"
#include <memory>
#include <string>
#include <utility>

#include <korvantis_core/korvantis_core.hpp>

namespace host {

namespace json = korvantis::json;
namespace web = korvantis::web;
using korvantis::Task;
using namespace korvantis_core;

// Every route needs a bearer token unless declared with .auth = false, and the
// policy must grant the route's object and action: the role "admin" gets them
// when the policy is rebuilt at start (auth.default_admin_roles).
AuthRouter router(AuthRouterOptions{.default_role = "admin", .auth_obj = "profile", .auth_act = "read",
                                    .db_config_name = "Auth"},
                  web::RouterOptions{.tags = {"host"}});

// POST /auth/token {"username", "password"}: the OAuth2 token form.
Task<web::Response> token(web::Context& ctx) {
  RequestSession& db = co_await ctx.get(AuthService::auth_session());
  AuthLogin login = ctx.body<AuthLogin>();
  // With the request: its client's share of the password queue, and no check for a client gone.
  std::string access_token = co_await AuthService::login(db.session, std::move(login), ctx.request());
  co_return web::json_response(json::object{{"access_token", access_token}, {"token_type", "bearer"}});
}

// GET /hello: open to everyone.
Task<web::Response> hello(web::Context&) {
  co_return ResponseUtil::success({.data = json::parse(R"({"greeting": "hello"})")});
}

// GET /me: guarded. A dependency's value is bound by reference: co_await
// ctx.get yields a std::reference_wrapper, so the reference names its type.
Task<web::Response> me(web::Context& ctx) {
  std::shared_ptr<AuthUserResponse>& user = co_await ctx.get(AuthService::current_user());
  RequestSession& db = co_await ctx.get(router.get_async_session());  // a session on "Auth"
  auto row = co_await DataService::read<AuthUser>(*db, user->auth_user_id);
  co_return ResponseUtil::success({.data = json::object{{"username", user->username}, {"active", row->is_active}}});
}

}  // namespace host

KORVANTIS_MODULE("host.routes", [](korvantis::modules::Module& m) {
  host::router.post("/auth/token", &host::token, {}, korvantis_core::GuardOptions{.auth = false});
  host::router.get("/hello", &host::hello, {}, korvantis_core::GuardOptions{.auth = false});
  host::router.get("/me", &host::me);
  m.bind("router", host::router);
});
