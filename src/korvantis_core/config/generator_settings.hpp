#pragma once

#include <optional>
#include <string>

#include <korvantis/base/errors.hpp>

namespace korvantis_core {

/// `GeneratorConfig::default_schema_name` was needed and is not set.
class MissingDefaultSchema : public korvantis::ValueError {
 public:
  using korvantis::ValueError::ValueError;
  ~MissingDefaultSchema() override;
};

/// What the code generator is told: the database entry to read, the output
/// root and the schema to use where none is given.
struct GeneratorConfig {
  std::string sql_connector_name;
  std::optional<std::string> output_path{};          // empty or none: "src/korvantis_generate"
  std::optional<std::string> default_schema_name{};  // needed when a schema name is empty
  // Templates used when the working directory has no folder "templates"
  // (korvantis-generate sets the one installed beside it).
  std::optional<std::string> template_path{};

  /// `default_schema_name`, or a MissingDefaultSchema saying it is missing.
  const std::string& require_default_schema_name() const;
};

}  // namespace korvantis_core
