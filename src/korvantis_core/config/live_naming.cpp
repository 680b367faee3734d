/*
 * Implements the run-time naming hooks as identity functions: each returns the name it was given,
 * and the engine hook ignores its schema.
 */
#include <korvantis_core/config/live_naming.hpp>

#include <korvantis/modules/register.hpp>

namespace korvantis_core {

std::string RunningConfig::get_sqlmodel_schema(std::string schema_name) { return schema_name; }

std::string RunningConfig::get_controller_schema(std::string schema_name) { return schema_name; }

std::string RunningConfig::get_engine_name(std::string engine_name, std::string /*schema_name*/) {
  return engine_name;
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.config.live_naming", [](korvantis::modules::Module&) {});
