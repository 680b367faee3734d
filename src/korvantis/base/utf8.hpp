#pragma once

// Strict UTF-8 decoding (no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequences) and encoding.

#include <cstddef>
#include <string_view>

namespace korvantis::utf8 {

/// Decodes the code point at text[i] into `cp` and advances `i` past it.
/// False when no well-formed sequence starts there; `i` then stays at the bad byte.
constexpr bool decode(std::string_view text, std::size_t& i, char32_t& cp) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (i >= text.size()) return false;
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t min = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    cp = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (text.size() - i < length) return false;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  cp = value;
  i += length;
  return true;
}

/// The byte length of the well-formed sequence at the start of `text`; 0 when none.
constexpr std::size_t sequence_length(std::string_view text) noexcept {
  std::size_t i = 0;
  char32_t cp = 0;
  return decode(text, i, cp) ? i : 0;
}

/// Whether the whole of `text` is well-formed UTF-8.
constexpr bool valid(std::string_view text) noexcept {
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < text.size()) {
    if (!decode(text, i, cp)) return false;
  }
  return true;
}

/// Appends the UTF-8 form of `cp` to `out` (a std::string or any text with
/// `+= char`). `cp` must be at most U+10FFFF; surrogates are not checked here,
/// callers that must refuse them do so first.
template <class Text>
constexpr void encode(Text& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace korvantis::utf8
