#pragma once

#include <string>

namespace korvantis_core {

/// A schema name and the name of a database entry, for a schema package's
/// init module. Built empty; the fields are assigned afterwards.
struct MetaInitFile {
  std::string schema_name;
  std::string db_config_name;
};

}  // namespace korvantis_core
