#pragma once

#include <string_view>

#include <korvantis/base/json.hpp>

namespace korvantis {

/// The name of a value's kind in messages and reply envelopes: "NoneType",
/// "bool", "int" (either integer kind), "float", "str", "list" or "dict".
std::string_view json_type_name(const json::value& value) noexcept;

}  // namespace korvantis
