#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <korvantis/base/task.hpp>

namespace korvantis {

/// Runs `work` on the shared worker pool (for CPU-heavy or blocking calls such
/// as bcrypt) and resumes on the caller's executor. Exceptions thrown by `work`
/// are rethrown in the caller. Thread-safe.
Task<void> offload_void(std::function<void()> work);

/// As offload_void, returning the work's result.
template <class F>
Task<std::invoke_result_t<F>> offload(F work) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await offload_void(std::function<void()>(std::move(work)));
  } else {
    std::optional<R> result;
    co_await offload_void([&result, &work] { result.emplace(work()); });
    co_return std::move(*result);
  }
}

}  // namespace korvantis
