#pragma once

#include <korvantis/jinja/jinja.hpp>

#include <boost/json/value.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvantis::jinja::detail {

/// A fault of a built-in operation; the renderer adds template name and line.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Appends the value as the template prints it: strings as they are, null as
/// None, booleans as True/False, doubles like Python, lists and mappings in
/// Python's notation.
void append_str(std::string& out, const json::value& v);
std::string to_str(const json::value& v);
/// Python's repr: strings quoted.
void append_repr(std::string& out, const json::value& v);

/// Python's ==, with 1 == 1.0 and True == 1.
bool equals(const json::value& a, const json::value& b);
/// Ordering of numbers or of strings; anything else is a Fault.
bool less(const json::value& a, const json::value& b);
/// Python's `in`: substring, list member or mapping key.
bool contains(const json::value& container, const json::value& item);
/// Number of characters of UTF-8 text.
std::size_t char_count(std::string_view s);

}  // namespace korvantis::jinja::detail
