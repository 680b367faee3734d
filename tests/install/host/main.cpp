// host/main.cpp: the application; creates the user "admin" on its first start
// with the password in KORVANTIS_ADMIN_PASSWORD, then serves until SIGINT or SIGTERM.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <korvantis_core/korvantis_core.hpp>

namespace kc = korvantis_core;
using korvantis::Task;

class HostApplication : public kc::BaseApplication {
 public:
  void application_init(korvantis::web::Application&) override {}  // before the routers are mounted
  Task<void> application_load() override {                          // after the tables, before serving
    if (const char* password = std::getenv("KORVANTIS_ADMIN_PASSWORD"); password && *password) {
      co_await create_user("admin", password);
    }
  }
  Task<void> application_unload() override { co_return; }            // after serving

  // Adds the user `name` unless it exists.
  static Task<void> create_user(std::string name, std::string password) {
    korvantis::sql::AsyncSession session(*kc::DBEngineService::get_auth_async_engine());
    korvantis::json::array where{korvantis::json::object{{"field", "username"}, {"op", "="}, {"val", name}}};
    auto query = kc::QueryRequest::from_json(korvantis::json::object{{"type", "AND"}, {"conditions", where}});
    auto found = co_await kc::DataService::query_first<kc::AuthUser>(session, std::move(query));
    if (std::holds_alternative<std::monostate>(found)) {
      auto user = std::make_shared<kc::AuthUser>(korvantis::model::make<kc::AuthUser>());
      user->username = std::move(name);
      user->password = co_await kc::AuthService::hash_password_async(std::move(password));
      session.add(user);
      co_await session.commit();
    }
    co_await session.close();
  }
};

int main() {
  try {
    std::filesystem::create_directories("data");  // the SQLite file of the settings
    auto app = kc::BaseApplication::create<HostApplication>();
    app->run();  // webapp host/port/workers; stops gracefully on SIGINT or SIGTERM
  } catch (const std::exception& e) {
    std::cerr << "start-up failed: " << e.what() << "\n";
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
