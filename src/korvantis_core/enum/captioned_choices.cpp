/*
 * Implements the run-time lookups of a labelled enumeration over its member table. Every search is
 * a linear scan in declaration order, so a repeated label resolves to the member declared first.
 * The throwing lookups build their messages with text_form, while find and _missing_ report a miss
 * as an empty optional.
 */
#include <korvantis_core/enum/captioned_choices.hpp>

#include <charconv>
#include <limits>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/register.hpp>

namespace korvantis_core {

std::string detail::text_form(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return std::string(v.get_string());
    case boost::json::kind::int64: return std::to_string(v.get_int64());
    case boost::json::kind::uint64: return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      std::string text = fmt::format("{}", v.get_double());
      // A float stays recognisable: 2.0 formats as "2" and gets ".0". A text that already has a
      // point, or an 'e' or 'n' as in exponent forms, "nan" and "inf", stays as it is.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return text;
    }
    default: return boost::json::serialize(v);
  }
}

std::size_t LabelEnumClass::from_label(std::string_view label) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].label == label) return i;
  throw korvantis::ValueError(fmt::format("无效的标签: '{}' in {}", label, name_));
}

std::size_t LabelEnumClass::lookup(std::int64_t value) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].value == value) return i;
  throw korvantis::ValueError(fmt::format("{} is not a valid {}", value, name_));
}

// Same search as from_label; only the message differs.
std::size_t LabelEnumClass::lookup_text(std::string_view text) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].label == text) return i;
  throw korvantis::ValueError(fmt::format("'{}' is not a valid {}", text, name_));
}

std::size_t LabelEnumClass::lookup(const boost::json::value& value) const {
  if (value.is_int64()) return lookup(value.get_int64());
  // A uint64 within the int64 range is looked up as that integer; a larger one skips _missing_ and
  // reaches the error shown in decimal. Floats, booleans and null also fail, e.g. 1.0 gives "1.0
  // is not a valid <name>".
  if (value.is_uint64()) {
    // Above the int64 range no member can match.
    if (value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return lookup(static_cast<std::int64_t>(value.get_uint64()));
  } else if (auto i = _missing_(value)) {
    return *i;
  }
  const std::string shown =
      value.is_string() ? "'" + std::string(value.get_string()) + "'" : detail::text_form(value);
  throw korvantis::ValueError(fmt::format("{} is not a valid {}", shown, name_));
}

std::optional<std::size_t> LabelEnumClass::_missing_(const boost::json::value& value) const {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = value.get_string();
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].label == text) return i;
  return std::nullopt;
}

std::optional<std::size_t> LabelEnumClass::find(const boost::json::value& value, bool from_text) const noexcept {
  const auto by_value = [&](std::int64_t v) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].value == v) return i;
    return std::nullopt;
  };
  // Only int64 numbers and texts can match here; unlike lookup, a uint64 gives none.
  if (value.is_int64()) return by_value(value.get_int64());
  if (!value.is_string()) return std::nullopt;
  // A label match wins over the decimal reading: with `from_text`, "2" is the member labelled "2"
  // if there is one, else the member of value 2.
  if (auto i = _missing_(value)) return i;
  if (from_text) {
    const std::string_view text = value.get_string();
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must parse, with at most a leading '-': " 2" and "2x" give none.
    if (ec == std::errc() && end == text.data() + text.size()) return by_value(v);
  }
  return std::nullopt;
}

std::string LabelEnumClass::expected_text() const {
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // Each item after the first is preceded by ", ", the last by " or ": values 1 and 2 give "1 or
    // 2", a single 7 gives "7", and no members give an empty text.
    if (i > 0) out += i + 1 == items_.size() ? " or " : ", ";
    out += std::to_string(items_[i].value);
  }
  return out;
}

std::vector<std::string> LabelEnumClass::labels() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& item : items_) out.emplace_back(item.label);
  return out;
}

std::vector<std::int64_t> LabelEnumClass::values() const {
  std::vector<std::int64_t> out;
  out.reserve(items_.size());
  for (const auto& item : items_) out.push_back(item.value);
  return out;
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.enum.captioned_choices", [](korvantis::modules::Module&) {});
