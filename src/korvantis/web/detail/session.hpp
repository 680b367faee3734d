#pragma once

// One connection's session: reading requests (session_read.cpp, the only
// file that needs Beast's parser) and writing replies (session_write.cpp).
// One class over two files, so the loop calls its halves directly.

#include <array>
#include <cstddef>
#include <stop_token>
#include <string>
#include <tuple>

#include <boost/asio/buffer.hpp>

#include <korvantis/web/detail/worker.hpp>
#include <korvantis/web/http.hpp>

namespace korvantis::web::detail {

class Session {
 public:
  Session(tcp::socket socket, Worker& worker, const Application& app, const ServerOptions& options,
          std::string server_host);
  ~Session() { worker_.unlink(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Reads requests, has the application answer them and writes the replies,
  /// until the peer leaves, a deadline passes, a request is refused or the server stops.
  Task<void> run();

 private:
  using WriteResult = Task<std::tuple<boost::system::error_code, std::size_t>>;

  // Writing (session_write.cpp).
  /// Writes the reply to a request; `response` must live until it completes.
  /// The idle deadline runs from here.
  /// Hidden, so that the loop calls it directly, not through the PLT.
  [[gnu::visibility("hidden")]] WriteResult write_reply(const Response& response, bool head_only, bool close);
  /// Writes a reply whose body has a rest, a part at a time: the next part is
  /// made only once the socket has taken the one before, and each part must
  /// be taken within the idle timeout. Chunked for HTTP/1.1 (`chunked`), else
  /// ended by closing. Gives back the failure, if any.
  Task<boost::system::error_code> write_parts(Response& response, bool head_only, bool close, bool chunked);
  /// "100 Continue", before the body of a request that asks for it.
  WriteResult write_continue();
  /// Sends the reply to a refused request, then closes.
  Task<void> reply_and_close(const Response& response, bool head_only);
  /// Ends the connection without losing the reply just written: the unread
  /// rest is drained for a moment, as closing with unread bytes would send a reset.
  Task<void> linger();
  /// Ends sending (the peer sees the end of the stream).
  void shutdown_send();
  bool has_unread_bytes();

  tcp::socket socket_;
  Worker& worker_;
  const Application& app_;
  const ServerOptions& options_;
  Connection conn_;
  std::stop_source client_gone_;
  Request request_;
  std::string head_;
  std::array<asio::const_buffer, 2> out_;
};

}  // namespace korvantis::web::detail
