// The login of the bearer scheme (module "example.auth"): POST /auth/token
// with {"username", "password"} answers {"access_token", "token_type"}.
#include <string>
#include <utility>

#include <korvantis_core/korvantis_core.hpp>

namespace example {
namespace {

namespace web = korvantis::web;
namespace kc = korvantis_core;
using korvantis::Task;

kc::AuthRouter auth_router(kc::AuthRouterOptions{}, web::RouterOptions{.tags = {"auth"}});

Task<web::Response> token(web::Context& ctx) {
  kc::RequestSession& db = co_await ctx.get(kc::AuthService::auth_session());
  kc::AuthLogin login = ctx.body<kc::AuthLogin>();
  // The request's client has its share of the password queue; its check is dropped if it hangs up.
  std::string access_token = co_await kc::AuthService::login(db.session, std::move(login), ctx.request());
  co_return web::json_response(korvantis::json::object{{"access_token", access_token}, {"token_type", "bearer"}});
}

}  // namespace
}  // namespace example

KORVANTIS_MODULE("example.auth", [](korvantis::modules::Module& m) {
  // Open to everyone: the caller has no token yet.
  example::auth_router.post("/auth/token", &example::token, {}, korvantis_core::GuardOptions{.auth = false});
  m.bind("auth_router", example::auth_router);
});
