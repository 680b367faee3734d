#pragma once

// What the generator's source files share. Not API.

#include <string>
#include <string_view>
#include <vector>

#include <korvantis_core/generate/link_outline.hpp>

namespace korvantis_core::detail {

/// The attribute name of the child list a parent relation gets.
inline std::string plural_name(const MetaForeignColumn& c) {
  if (!c.plural_name.empty()) return c.plural_name;
  return c.get_plural_name(c.constrained_name) + c.alias_index;
}

/// The attribute name of the parent a child relation gets.
inline std::string property_name(const MetaForeignColumn& c) {
  if (!c.property_name.empty()) return c.property_name;
  return MetaForeignColumn::get_property_name(c.constrained_column);
}

/// `parts` with `separator` between them.
inline std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace korvantis_core::detail
