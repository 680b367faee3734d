#pragma once

#include <boost/json/fwd.hpp>

namespace korvantis {

namespace json = boost::json;

/// The truth value of a settings or JSON value: null, false, 0, 0.0, "" and
/// empty arrays and objects are false; everything else is true.
bool truthy(const json::value& value) noexcept;

}  // namespace korvantis
