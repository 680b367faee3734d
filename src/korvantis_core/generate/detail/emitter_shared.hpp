#pragma once

// What the source files of TemplateBuilder share. Not API.

#include <string>

#include <korvantis_core/generate/link_outline.hpp>

namespace korvantis_core::detail {

/// The attribute name of the child list a parent relation gets.
inline std::string plural_name(const MetaForeignColumn& c) {
  return c.get_plural_name(c.constrained_name) + c.alias_index;
}

}  // namespace korvantis_core::detail
