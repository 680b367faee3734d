#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace korvantis::model {

/// The shortest text that reads back as `value`, as Python prints a float:
/// "1.0", "0.5", "1e+16", "inf", "nan".
std::string format_double(double value);

/// The text form of a JSON value as Python's str() shows the equivalent
/// object: texts unchanged, true/false as "True"/"False", null as "None",
/// integers in decimal, floats as format_double, lists and mappings as their
/// repr (['a', 1], {'k': None}).
std::string python_str(const boost::json::value& value);

/// As python_str, but texts quoted ('a').
std::string python_repr(const boost::json::value& value);

/// Number of Unicode code points in UTF-8 text (continuation bytes are not
/// counted).
std::size_t utf8_length(std::string_view text) noexcept;

}  // namespace korvantis::model
