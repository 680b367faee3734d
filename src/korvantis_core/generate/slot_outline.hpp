#pragma once

#include <memory>
#include <optional>
#include <string>

#include <korvantis_core/generate/link_outline.hpp>

namespace korvantis_core {

/// One column of a reflected table or view. Stores what it is given.
struct MetaColumn {
  std::string name;
  std::string type;                    // value-type name: "str", "int", "Decimal", "datetime", ...
  std::optional<std::string> sa_type;  // explicit column type of the field, or none
  bool nullable = false;
  bool is_primary = false;
  std::optional<std::string> comment = std::string();  // empty and none both mean no comment
  std::optional<int> max_length{};
  std::optional<int> precision{};
  std::optional<int> scale{};
  std::shared_ptr<MetaForeignColumn> foreign_key{};  // the relation whose key column this is
  // The attribute of the generated class when `name` would hide a name the
  // module uses (such as date or Field); empty: `name` itself.
  std::string field_name{};
  // Another table's key refers to this column alone, and it is not the
  // table's only key column: the database holds it unique.
  bool unique = false;
  // Values the database writes itself: an identity column's kind ("always",
  // "by default"), a generated column's expression. Read back, never written.
  std::string identity{};
  std::optional<std::string> computed{};
  // An integer column narrower than the unique ids (64 bits).
  bool narrow = false;
  // The database fills the column when an insert leaves it out: a default,
  // a sequence, an identity, SQLite's row id.
  bool database_default = false;
  // One of the columns of a foreign key of its table: its value refers to a
  // parent row, which no factory can make up.
  bool in_foreign_key = false;

  /// The attribute name of the column in the generated class.
  const std::string& attribute() const { return field_name.empty() ? name : field_name; }
  /// The database numbers or computes the column: inserts and updates leave it out.
  bool written_by_database() const { return !identity.empty() || computed.has_value(); }
  /// The default factory of a table's key: the unique id for a key that
  /// holds a 64-bit integer, a random UUID for a UUID key; none for other
  /// keys, for narrower integers, for keys the database numbers and for keys
  /// that refer to a parent.
  const char* key_factory() const {
    if (!is_primary || written_by_database() || in_foreign_key) return nullptr;
    if (type == "int" && !narrow) return "default_factory=get_primary_id";
    return type == "UUID" ? "default_factory=uuid4" : nullptr;
  }
  /// The default factory of a date or time column: the current date or time.
  const char* time_factory() const {
    return type == "datetime" ? "default_factory=lambda: datetime.now()"
           : type == "date"   ? "default_factory=lambda: datetime.now().date()"
           : type == "time"   ? "default_factory=lambda: datetime.now().time()"
                              : nullptr;
  }
};

using MetaColumnPtr = std::shared_ptr<MetaColumn>;

}  // namespace korvantis_core
