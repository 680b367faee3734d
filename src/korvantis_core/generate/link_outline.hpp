#pragma once

#include <string>
#include <string_view>

namespace korvantis_core {

/// One foreign-key relation between two tables of a reflected schema.
/// "Constrained" is the child side (the table holding the key column),
/// "referred" the parent side.
struct MetaForeignColumn {
  std::string schema_name{};
  std::string alias_index{};  // empty, or "1", "2", ... among partner relations
  std::string constrained_table{};
  std::string constrained_class{};
  std::string constrained_column{};
  std::string constrained_name{};
  std::string referred_table{};
  std::string referred_class{};
  std::string referred_column{};
  std::string referred_name{};

  bool operator==(const MetaForeignColumn&) const = default;

  /// Attribute name of the relation on the child side: `source` without a
  /// trailing "_id" (case-sensitive).
  static std::string get_property_name(std::string_view source);
  /// Attribute name of the relation on the parent side, made from a table or
  /// module name. Uses no field of the record.
  std::string get_plural_name(std::string_view source) const;
  /// The English plural of one word.
  static std::string _make_plural_entity(std::string_view entity_name);
};

}  // namespace korvantis_core
