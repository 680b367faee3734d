#pragma once

// What the JSON text writer and reader of CoreUtil share. Not API.

namespace korvantis_core::detail {

/// The deepest nesting either direction handles; deeper documents are refused
/// rather than risking the stack.
inline constexpr int kMaxJsonDepth = 512;

}  // namespace korvantis_core::detail
