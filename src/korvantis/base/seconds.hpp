#pragma once

#include <chrono>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace korvantis {

/// The longest wait a setting given in seconds may name: one day. Every such
/// setting (lock waits, connect, socket, pool and statement timeouts) lies in
/// 0 to this; a longer wait is no wait anyone means, and would overflow the
/// clocks it is added to.
inline constexpr double kMaxSettingSeconds = 86400;

/// Whether 0 seconds means something for a setting (SQLite's lock wait: do not wait).
enum class ZeroSeconds { kRefused, kAccepted };

/// The setting `name` (as messages name it, e.g. "connect argument 'timeout'")
/// read from `value` as a number of seconds, in milliseconds rounded up.
/// `value` is a JSON integer or float, or a text holding a decimal number
/// ("2.5", ".5", "1.0e+3": URL queries, and YAML floats that do not read back
/// as written, arrive as text). Throws ValueError naming `name` (never the
/// value) for anything else (other kinds, other texts, NaN, infinities) and
/// for a number outside 0 to kMaxSettingSeconds (0 itself only with
/// ZeroSeconds::kAccepted).
std::chrono::milliseconds seconds_setting(std::string_view name, const boost::json::value& value,
                                          ZeroSeconds zero = ZeroSeconds::kRefused);

}  // namespace korvantis
