#pragma once

#include <string>
#include <string_view>
#include <vector>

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
  // Filled by the schema reflection, empty otherwise (then the naming
  // operations below give them): the relation's attribute names on the child
  // and on the parent side, kept clear of every other name of their class.
  std::string property_name{};
  std::string plural_name{};
  std::string referred_schema{};  // the parent's schema when it is not the model's own
  // Every column of the key and of what it refers to, as attribute names of
  // the generated classes (more than one: a composite key); empty: the
  // constrained and referred column alone.
  std::vector<std::string> constrained_attributes{};
  std::vector<std::string> referred_attributes{};
  // Another key of the child table refers to the same parent table: the
  // relation must name its key columns on both sides.
  bool shared_parent = false;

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
