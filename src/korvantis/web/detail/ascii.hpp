#pragma once

#include <cstddef>
#include <string_view>

namespace korvantis::web::detail {

/// ASCII lower case; HTTP tokens (header names, schemes, options) are ASCII,
/// so the locale must not play a part.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

/// Compares two ASCII tokens, letter case ignored.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace korvantis::web::detail
