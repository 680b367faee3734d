// The example service: a host application of the framework. The router
// package "example" (named in the settings' routers) offers the login at
// POST /auth/token and guarded notes and categories under /api, on the
// "Example" database of the settings (SQLite by default).
//
//   KORVANTIS_ADMIN_PASSWORD=... build/bin/korvantis_service   (settings: config/application.yaml)
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>

#include "notes.hpp"

int main() {
  try {
    // The default settings keep their SQLite files under data/.
    std::filesystem::create_directories("data");
    auto application = example::make_application();
    application->run();
  } catch (const std::exception& e) {
    std::cerr << "start-up failed: " << e.what() << "\n";
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
