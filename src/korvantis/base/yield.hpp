#pragma once

#include <korvantis/base/task.hpp>

namespace korvantis {

/// Resumes the caller after the work already queued on its executor has run:
/// long work on an event loop, done in slices with this between them, leaves
/// the loop to its other connections.
Task<void> let_others_run();

}  // namespace korvantis
