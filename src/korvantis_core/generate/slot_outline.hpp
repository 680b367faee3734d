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

  /// The attribute name of the column in the generated class.
  const std::string& attribute() const { return field_name.empty() ? name : field_name; }
};

using MetaColumnPtr = std::shared_ptr<MetaColumn>;

}  // namespace korvantis_core
