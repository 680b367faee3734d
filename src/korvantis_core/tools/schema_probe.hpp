#pragma once

#include <optional>
#include <string>

#include <korvantis/base/task.hpp>
#include <korvantis/sql/schema.hpp>

namespace korvantis_core {

/// Creates, in one named database, the tables of a metadata collection that
/// the database does not hold yet. No state.
class DatabaseChecker {
 public:
  /// Copies the tables of `source_metadata` (except view-named ones, keys
  /// starting "v_" or "<schema>.v_") under one schema (the first table's in
  /// dependency order, or none where the database has no schemas) and creates
  /// those missing on the database entry `engine_name`. Returns the copied
  /// collection when `auto_create` is false and a table is missing, else none.
  /// Failures before the connection opens and while listing pass on; failures
  /// while creating are logged as warnings and end the call normally.
  static korvantis::Task<std::optional<korvantis::sql::MetaData>> metadata_to_database(
      korvantis::sql::MetaData source_metadata, std::string engine_name, bool auto_create = true);
};

}  // namespace korvantis_core
