#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <korvantis/base/task.hpp>

namespace korvantis::testing {

/// Runs `task` on a fresh io_context until it ends; a task still running after
/// `timeout` fails the call, so a hang fails the test instead of blocking it.
template <class T>
T run(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(timeout);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("task did not finish in time");
  }
  return future.get();
}

}  // namespace korvantis::testing
