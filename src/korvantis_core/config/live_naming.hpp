#pragma once

#include <string>

namespace korvantis_core {

/// Naming hooks that generated code passes its database entry and schema
/// names through at run time. Stateless; safe from any thread.
class RunningConfig {
 public:
  /// The schema of generated table models: `schema_name`, unchanged.
  static std::string get_sqlmodel_schema(std::string schema_name);
  /// The schema named to generated controllers: `schema_name`, unchanged.
  static std::string get_controller_schema(std::string schema_name);
  /// The database entry of a generated schema package: `engine_name`, unchanged;
  /// `schema_name` does not change the result.
  static std::string get_engine_name(std::string engine_name, std::string schema_name);
};

}  // namespace korvantis_core
