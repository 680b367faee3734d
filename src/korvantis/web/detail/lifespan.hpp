#pragma once

#include <memory>

#include <korvantis/base/task.hpp>

namespace korvantis::web {
class Application;
}

namespace korvantis::web::detail {

struct LifespanState;

/// Runs an application's lifespan around serving, on the executor of the
/// coroutine that calls enter(); leave() must be awaited on the same one.
class LifespanRunner {
 public:
  explicit LifespanRunner(Application& app);
  ~LifespanRunner();
  LifespanRunner(const LifespanRunner&) = delete;
  LifespanRunner& operator=(const LifespanRunner&) = delete;

  /// Starts the lifespan; completes once it serves (or has returned).
  /// Rethrows its start-up failure.
  Task<void> enter();
  /// Resumes the lifespan after serving and waits for its end; rethrows its failure.
  /// Does nothing when enter() did not succeed.
  Task<void> leave();

 private:
  Application& app_;
  std::shared_ptr<LifespanState> state_;
  bool entered_ = false;
};

}  // namespace korvantis::web::detail
