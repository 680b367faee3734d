#pragma once

// HTTP tokens (header names, schemes, options) are ASCII: compared with the
// base layer's locale-free helpers.

#include <korvantis/base/ascii.hpp>

namespace korvantis::web::detail {

using korvantis::ascii::iequals;

}  // namespace korvantis::web::detail
