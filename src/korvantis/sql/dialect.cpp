/*
 * Maps a dialect name to one of two shared, function-local static instances and spells SQL for it:
 * identifiers in double quotes, positional placeholders and DDL type names. SQLite and PostgreSQL
 * differ only in placeholders and in a few type names.
 */
#include <korvantis/sql/dialect.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/sql/errors.hpp>

namespace korvantis::sql {

const Dialect& Dialect::sqlite() {
  static const Dialect d(Kind::kSqlite, "sqlite");
  return d;
}

const Dialect& Dialect::postgresql() {
  static const Dialect d(Kind::kPostgresql, "postgresql");
  return d;
}

// The match is exact and case-sensitive, so "SQLite" throws; "postgres" is an alias of
// "postgresql".
const Dialect& Dialect::get(std::string_view name) {
  if (name == "sqlite") return sqlite();
  if (name == "postgresql" || name == "postgres") return postgresql();
  throw InterfaceError("Unknown SQL dialect '" + std::string(name) + "'");
}

std::string Dialect::quote(std::string_view identifier) const {
  if (identifier.empty()) throw ValueError("An SQL identifier may not be empty");
  std::string out;
  // Room for the two outer quotes only; each doubled inner quote grows the string past it.
  out.reserve(identifier.size() + 2);
  out.push_back('"');
  for (char c : identifier) {
    if (c == '\0') throw ValueError("An SQL identifier may not hold a NUL character");
    // Each inner quote is doubled, so a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string Dialect::placeholder(std::size_t n) const {
  // SQLite ignores n; for PostgreSQL n = 3 gives "$3".
  return kind_ == Kind::kSqlite ? std::string("?") : "$" + std::to_string(n);
}

std::string Dialect::type_ddl(const ColumnType& type) const {
  const bool pg = kind_ == Kind::kPostgresql;
  switch (type.kind) {
    case TypeKind::kBigInteger: return "BIGINT";
    case TypeKind::kInteger: return "INTEGER";
    case TypeKind::kSmallInteger: return "SMALLINT";
    case TypeKind::kBoolean: return "BOOLEAN";
    // Length 50 gives VARCHAR(50); no length gives plain VARCHAR.
    case TypeKind::kString: return type.length ? "VARCHAR(" + std::to_string(*type.length) + ")" : "VARCHAR";
    case TypeKind::kText: return "TEXT";
    case TypeKind::kDouble: return "DOUBLE PRECISION";
    case TypeKind::kFloat: return "FLOAT";
    case TypeKind::kNumeric:
      // A scale without a precision is dropped: the type is plain NUMERIC.
      if (!type.precision) return "NUMERIC";
      // Precision 10 and scale 2 give "NUMERIC(10, 2)"; precision 10 alone gives "NUMERIC(10)".
      return "NUMERIC(" + std::to_string(*type.precision) +
             (type.scale ? ", " + std::to_string(*type.scale) : std::string()) + ")";
    case TypeKind::kDateTime: return pg ? "TIMESTAMP WITHOUT TIME ZONE" : "DATETIME";
    case TypeKind::kDate: return "DATE";
    case TypeKind::kTime: return pg ? "TIME WITHOUT TIME ZONE" : "TIME";
    case TypeKind::kLargeBinary: return pg ? "BYTEA" : "BLOB";
    case TypeKind::kJson: return pg ? "JSON" : "JSON";
  }
  // Reached only for a kind value outside the enumerators.
  return "TEXT";
}

}  // namespace korvantis::sql
