#pragma once

#include <chrono>
#include <functional>

#include <korvantis/base/task.hpp>

namespace korvantis::testing {

// Polling, for what a test cannot be told directly (a counter of the code
// under test, a server's state). Both return the predicate's last answer, so
// that `EXPECT_TRUE(wait_until(...))` fails the test instead of hanging it.

/// Blocks the calling thread until `predicate` holds or `timeout` has passed.
bool wait_until(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// As wait_until, from a coroutine: the caller's event loop runs meanwhile,
/// so `predicate` may wait for work on that same loop.
Task<bool> co_wait_until(std::function<bool()> predicate,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace korvantis::testing
