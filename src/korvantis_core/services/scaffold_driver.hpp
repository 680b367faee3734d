#pragma once

#include <memory>
#include <optional>
#include <string>

#include <korvantis_core/config/generator_settings.hpp>
#include <korvantis_core/generate/source_emitter.hpp>

namespace korvantis_core {

/// The code generator's entry point: every schema, one schema, one table or
/// one view of the database that the configuration names. Runs on the
/// caller's thread and logs its progress; the first error ends the call.
class GeneratorService {
 public:
  explicit GeneratorService(GeneratorConfig config);
  /// With a builder made by the caller (an injected inspector or clock).
  GeneratorService(GeneratorConfig config, std::unique_ptr<TemplateBuilder> builder);

  GeneratorConfig config;
  std::unique_ptr<TemplateBuilder> builder;

  void generator_all();
  void generator_schema(const std::optional<std::string>& schema_name);
  void generator_table(const std::string& table_name, const std::optional<std::string>& schema_name);
  void generator_view(const std::string& view_name, const std::optional<std::string>& schema_name);

 private:
  const std::string& schema_or_default(const std::optional<std::string>& schema_name) const;
};

}  // namespace korvantis_core
