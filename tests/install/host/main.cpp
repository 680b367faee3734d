// Builds with the installed headers only, links korvantis::core, and finds its
// own router module and the shipped access model.
#include <filesystem>
#include <iostream>
#include <type_traits>

#include <korvantis_core/korvantis_core.hpp>

class HostApplication : public korvantis_core::BaseApplication {
 public:
  void application_init(korvantis::web::Application&) override {}
  korvantis::Task<void> application_load() override { co_return; }
  korvantis::Task<void> application_unload() override { co_return; }
};
static_assert(!std::is_abstract_v<HostApplication>);

int main() {
  const korvantis::modules::Module& routes = korvantis::modules::import_module("host.routes");
  if (routes.find("router") == nullptr) {
    std::cerr << "host: the module host.routes binds no router\n";
    return 1;
  }
  if (!std::filesystem::is_regular_file(KORVANTIS_MODEL_CONF)) {
    std::cerr << "host: no access model at " << KORVANTIS_MODEL_CONF << "\n";
    return 1;
  }
  std::cout << "host: module " << routes.name() << " loaded, access model " << KORVANTIS_MODEL_CONF << "\n";
  return 0;
}
