// The example service: notes and categories on the "Example" database of the
// settings (SQLite by default), served with the central exception handlers.
//
//   build/bin/korvantis_service            (settings: config/application.yaml)
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>

#include <korvantis/web/application.hpp>
#include <korvantis/web/server.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/logger/journal_.hpp>

#include "notes.hpp"

namespace web = korvantis::web;
using korvantis_core::logging;

int main() {
  try {
    const auto& config = korvantis_core::AppConfig();
    // The default settings keep their SQLite files under data/.
    std::filesystem::create_directories("data");

    auto app = example::make_application();
    web::Server server(*app, web::ServerOptions{.host = config.webapp.host,
                                                .port = config.webapp.port,
                                                .workers = config.webapp.workers,
                                                .max_body_bytes = config.webapp.max_body_bytes});
    logging.info_line();
    logging.info("{} {} on http://{}:{}", config.webapp.name, config.webapp.version, config.webapp.host,
                 config.webapp.port);
    logging.info("try: curl -s -X POST http://{}:{}/api/notes -H 'Content-Type: application/json' "
                 "-d '{{\"title\":\"first note\",\"rank\":2}}'",
                 config.webapp.host, config.webapp.port);
    logging.info("     curl -s -X POST http://{}:{}/api/notes/query -H 'Content-Type: application/json' "
                 "-d '{{\"type\":\"AND\",\"conditions\":[{{\"field\":\"title\",\"op\":\"like\",\"val\":\"note\"}}],"
                 "\"orderby\":[{{\"field\":\"rank\",\"order\":\"desc\"}}],\"page\":1,\"size\":10,\"paging\":true}}'",
                 config.webapp.host, config.webapp.port);
    logging.info_line();
    server.run();
  } catch (const std::exception& e) {
    std::cerr << "start-up failed: " << e.what() << "\n";
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
