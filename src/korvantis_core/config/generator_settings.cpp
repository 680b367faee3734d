/*
 * Gives the generator config a checked accessor for its default schema name, which throws
 * MissingDefaultSchema when the name is unset, and registers an empty module.
 */
#include <korvantis_core/config/generator_settings.hpp>

#include <korvantis/modules/register.hpp>

namespace korvantis_core {

MissingDefaultSchema::~MissingDefaultSchema() = default;

const std::string& GeneratorConfig::require_default_schema_name() const {
  // Any set value passes this check, including an empty string.
  if (!default_schema_name) {
    throw MissingDefaultSchema(
        "GeneratorConfig.default_schema_name is not set; it is needed when the database reports no schema or a "
        "table or view is given without one");
  }
  return *default_schema_name;
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.config.generator_settings", [](korvantis::modules::Module&) {});
