#pragma once

#include <string>
#include <string_view>

#include <korvantis/sql/schema.hpp>

namespace korvantis::sql {

/// How one kind of database spells SQL: quoting, placeholders, type names.
/// Instances are immutable and shared; thread-safe.
class Dialect {
 public:
  enum class Kind { kSqlite, kPostgresql };

  /// The dialect of that name ("sqlite", "postgresql"); throws InterfaceError otherwise.
  static const Dialect& get(std::string_view name);
  static const Dialect& sqlite();
  static const Dialect& postgresql();

  Kind kind() const noexcept { return kind_; }
  /// "sqlite" or "postgresql".
  const std::string& name() const noexcept { return name_; }
  /// Whether tables may be qualified by a schema (false for SQLite).
  bool supports_schema() const noexcept { return kind_ != Kind::kSqlite; }
  bool supports_ilike() const noexcept { return kind_ == Kind::kPostgresql; }

  /// `identifier` in double quotes, inner quotes doubled. Throws ValueError for
  /// an empty identifier or one holding a NUL character.
  std::string quote(std::string_view identifier) const;
  /// The placeholder of the `n`th parameter, counted from 1: "?" or "$n".
  std::string placeholder(std::size_t n) const;
  /// The column type in DDL: "BIGINT", "VARCHAR(50)", "NUMERIC(10, 2)", ...
  std::string type_ddl(const ColumnType& type) const;

 private:
  Dialect(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

}  // namespace korvantis::sql
