#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

namespace korvantis::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// A blocking client speaking raw bytes; every read gives up after 10 s so a
/// server fault fails the test instead of hanging it.
class RawClient {
 public:
  /// `receive_buffer` (bytes, 0: the system's) is set before connecting, so
  /// that a client that does not read takes no more than that.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(tcp::v4());
    if (receive_buffer != 0) {
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  /// send() that reports a connection the server has already closed.
  bool try_send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  /// Whether the server sent something (or closed) within `wait`.
  bool readable_within(std::chrono::milliseconds wait) {
    if (!pending_.empty()) return true;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

  /// One response: status line, headers, and a body of content-length bytes.
  /// Empty when the server closed the connection first.
  std::string response(bool no_body = false) {
    for (;;) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::string head = pending_.substr(0, end + 4);
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto cl = lower.find("content-length: ");
        if (cl != std::string::npos && !no_body) length = std::stoul(lower.substr(cl + 16));
        if (pending_.size() >= end + 4 + length) {
          std::string out = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return out;
        }
      }
      if (!read_more()) return {};
    }
  }
  /// One response with a chunked body: the head, then the body decoded.
  /// Empty when the server closed the connection first.
  std::string chunked_response() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return {};
    }
    std::string out = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    for (;;) {
      std::size_t eol;
      while ((eol = pending_.find("\r\n")) == std::string::npos) {
        if (!read_more()) return {};
      }
      const std::size_t size = std::stoul(pending_.substr(0, eol), nullptr, 16);
      while (pending_.size() < eol + 2 + size + 2) {
        if (!read_more()) return {};
      }
      out.append(pending_, eol + 2, size);
      pending_.erase(0, eol + 2 + size + 2);
      if (size == 0) return out;
    }
  }
  /// Everything until the server closes the connection.
  std::string rest_until_closed() {
    while (read_more()) {
    }
    return std::exchange(pending_, {});
  }
  /// Whether the server closed the connection (reads the rest first).
  bool closed_by_server() {
    while (read_more()) {
    }
    return eof_;
  }
  /// Whether the server closed the connection cleanly, with no reset (reads the rest first).
  bool closed_cleanly() { return closed_by_server() && !reset_; }

 private:
  bool read_more() {
    char buf[65536];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec) {
      eof_ = ec == asio::error::eof || ec == asio::error::connection_reset;
      reset_ = reset_ || ec == asio::error::connection_reset;  // later reads see only an end
      return false;
    }
    pending_.append(buf, n);
    return true;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
  bool eof_ = false;
  bool reset_ = false;
};

}  // namespace korvantis::testing
