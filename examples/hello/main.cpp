// Loads the settings and writes the framework's start lines.
#include <exception>
#include <iostream>

#include <korvantis_core/korvantis_core.hpp>

int main() {
  using korvantis_core::AppConfig;
  using korvantis_core::logging;
  try {
    const auto& config = AppConfig();
    logging.info_line();
    logging.info("{} {} ({} mode, log level {})", config.webapp.name, config.webapp.version,
                 config.environment.model, config.environment.journal_level);
    logging.info("databases: {}, redis pools: {}, disks: {}", config.storage.database.size(),
                 config.storage.redis.size(), config.storage.disk.size());
    logging.info_line();
  } catch (const std::exception& e) {
    std::cerr << "start-up failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
