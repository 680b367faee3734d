#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvantis::web {

/// How the server listens and what it accepts. Filled from the settings'
/// `webapp` section by the bootstrap, or directly in tests.
struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;                 ///< 0: any free port (tests)
  std::size_t workers = 1;                   ///< event loops; 0: one per hardware thread
  std::size_t max_body_bytes = 1 << 20;      ///< larger bodies: 413
  std::size_t max_header_bytes = 64 << 10;   ///< the whole header block, line ends included; larger: 431
  std::size_t max_url_bytes = 8 << 10;       ///< request target; longer: 414
  std::size_t max_connections = 0;           ///< open connections per worker; 0: derived from the descriptor limit
  std::chrono::seconds header_timeout{10};   ///< to receive one request's headers; from accept for the first
  std::chrono::seconds body_timeout{30};     ///< to receive one request's whole body
  std::chrono::seconds idle_timeout{60};     ///< after a reply, until the next request begins
  std::chrono::seconds shutdown_timeout{30}; ///< graceful stop waits this long for requests in flight
  /// Memory replies may hold across the process (ReplyMemory::instance(),
  /// set when the server starts): text written ahead of clients, whole
  /// results being built, what they freed until it is trimmed.
  std::size_t max_reply_memory_bytes = std::size_t{512} << 20;
  std::chrono::seconds reply_memory_wait{10}; ///< a whole result waits this long for room, then is refused
  bool operator==(const ServerOptions&) const = default;
};

}  // namespace korvantis::web
