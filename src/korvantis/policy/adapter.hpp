#pragma once

#include <memory>
#include <string>
#include <vector>

#include <korvantis/base/task.hpp>
#include <korvantis/model/fwd.hpp>
#include <korvantis/sql/fwd.hpp>

namespace korvantis::policy {

/// One stored policy row: its type ("p", "g", ...) and its values.
struct PolicyLine {
  std::string ptype;
  std::vector<std::string> values;
  bool operator==(const PolicyLine&) const = default;
};

/// Where an enforcer keeps its policy rows.
class Adapter {
 public:
  virtual ~Adapter();
  /// Every stored row, in the order they were stored.
  virtual Task<std::vector<PolicyLine>> load_policy() = 0;
  /// Replaces every stored row with `lines`, all or nothing.
  virtual Task<void> save_policy(std::vector<PolicyLine> lines) = 0;
  /// Stores one more row.
  virtual Task<void> add_policy(PolicyLine line) = 0;
};

/// Keeps the rows in an SQL table described by a table model with the
/// columns `ptype` and `v0` ... `v5` (texts; unused values are NULL) and an
/// integer key numbered by the database, which gives the rows' order. The
/// table's current schema is read at each call. Values are always bound as
/// parameters. Usable from any event loop; one operation per coroutine.
class SqlAdapter : public Adapter {
 public:
  /// `db_class` must outlive the adapter (a table model's metadata does).
  /// Throws ValueError when the table lacks one of the columns.
  SqlAdapter(std::shared_ptr<sql::AsyncEngine> engine, const model::ModelMeta& db_class);
  ~SqlAdapter() override;

  Task<std::vector<PolicyLine>> load_policy() override;
  /// Deletes every row and inserts `lines` in one transaction.
  Task<void> save_policy(std::vector<PolicyLine> lines) override;
  Task<void> add_policy(PolicyLine line) override;
  /// Creates the table when it does not exist.
  Task<void> create_table();

  sql::AsyncEngine& engine() const noexcept { return *engine_; }
  const model::ModelMeta& db_class() const noexcept { return meta_; }

  /// Values a row can hold.
  static constexpr std::size_t kMaxValues = 6;

 private:
  std::shared_ptr<sql::AsyncEngine> engine_;
  const model::ModelMeta& meta_;
};

}  // namespace korvantis::policy
