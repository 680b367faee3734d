#include "notes.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <korvantis_core/korvantis_core.hpp>

namespace example {

namespace json = korvantis::json;
namespace kc = korvantis_core;
using korvantis::Task;
using kc::logging;

namespace {
// The first administrators' password comes from the environment, never from
// the program or the settings file.
constexpr const char* kAdminPasswordVariable = "KORVANTIS_ADMIN_PASSWORD";
}  // namespace

void ExampleApplication::application_init(korvantis::web::Application&) {}

Task<void> ExampleApplication::application_load() {
  const char* password = std::getenv(kAdminPasswordVariable);
  if (password == nullptr || *password == '\0') {
    logging.info(std::string(kAdminPasswordVariable) + " 未设置: 不创建管理员用户");
  } else {
    for (const std::string& name : kc::AppConfig().auth.default_admin_users) {
      co_await ensure_user(name, password);
    }
  }
  const auto& webapp = kc::AppConfig().webapp;
  const std::string base = "http://" + webapp.host + ":" + std::to_string(webapp.port);
  logging.info("try: curl -s -X POST " + base +
               "/auth/token -H 'Content-Type: application/json' -d '{\"username\":\"admin\",\"password\":\"...\"}'");
  logging.info("     curl -s -X POST " + base +
               "/api/notes -H \"Authorization: Bearer $TOKEN\" -H 'Content-Type: application/json' "
               "-d '{\"title\":\"first note\",\"rank\":2}'");
}

Task<void> ExampleApplication::application_unload() {
  logging.info("示例服务已停止");
  co_return;
}

Task<void> ExampleApplication::ensure_user(std::string name, std::string password) {
  korvantis::sql::AsyncSession session(*kc::DBEngineService::get_auth_async_engine());
  json::array conditions{json::object{{"field", "username"}, {"op", "="}, {"val", name}}};
  kc::QueryRequest query = kc::QueryRequest::from_json(json::object{{"type", "AND"}, {"conditions", conditions}});
  auto found = co_await kc::DataService::query_first<kc::AuthUser>(session, std::move(query));
  // The read ends before the hashing, so that no connection waits on it.
  co_await session.commit();
  if (std::holds_alternative<std::monostate>(found)) {
    auto user = std::make_shared<kc::AuthUser>(korvantis::model::make<kc::AuthUser>());
    user->username = name;
    user->password = co_await kc::AuthService::hash_password_async(std::move(password));
    session.add(user);
    co_await session.commit();
    logging.info("已创建用户: " + name);
  }
  co_await session.close();
}

std::unique_ptr<ExampleApplication> make_application() { return kc::BaseApplication::create<ExampleApplication>(); }

}  // namespace example
