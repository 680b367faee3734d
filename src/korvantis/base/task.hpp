#pragma once

#include <boost/asio/awaitable.hpp>

namespace korvantis {

/// An asynchronous operation: a coroutine awaited on the caller's executor.
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace korvantis
