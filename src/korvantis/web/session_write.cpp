// Writing a connection's replies: the reply itself, the interim
// "100 Continue", the reply to a refused request, and closing without a reset.

#include <korvantis/web/detail/session.hpp>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <korvantis/base/yield.hpp>
#include <korvantis/web/detail/reply_head.hpp>
#include <korvantis/web/reply_memory.hpp>

namespace korvantis::web::detail {

Session::WriteResult Session::write_reply(const Response& response, bool head_only, bool close) {
  write_reply_head(head_, response, close);
  out_ = {asio::buffer(head_), head_only ? asio::const_buffer() : asio::buffer(response.body)};
  conn_.deadline = worker_.after(options_.idle_timeout);
  return asio::async_write(socket_, out_, asio::as_tuple(asio::use_awaitable));
}

namespace {

/// A part of a streamed body: large enough that a part costs one write,
/// small enough that making one keeps the loop for well under a millisecond.
constexpr std::size_t kPartBytes = 64 << 10;

void append_chunk_size(std::string& out, std::size_t n) {
  char digits[16];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = "0123456789abcdef"[n % 16];
    n /= 16;
  } while (n != 0);
  out.append(p, end);
  out.append("\r\n");
}

}  // namespace

Task<boost::system::error_code> Session::write_parts(Response& response, bool head_only, bool close, bool chunked) {
  write_reply_head(head_, response, close, chunked ? Framing::kChunked : Framing::kUntilClose);
  std::string part = std::move(response.body);
  std::size_t sent = 0;
  // The connection, while this reply is written: the reply memory budget may
  // drop it from another thread, through its loop.
  auto alive = std::make_shared<Connection*>(&conn_);
  bool written_ahead = false;
  struct Ended {
    std::shared_ptr<Connection*>& alive;
    std::size_t& sent;
    bool& counted;
    ~Ended() {
      *alive = nullptr;
      if (!counted) note_freed(sent);  // parts made as taken: freed as they went
    }
  } ended{alive, sent, written_ahead};
  std::optional<ReplyMemory::Holder> holder;  // counts the text written ahead until it is sent
  std::deque<std::string> ahead;  // the rest as text, once written ahead of the client
  std::size_t part_held = 0;      // of `part`, counted by `holder`
  std::string size_line;
  bool more = !head_only;
  bool first = true;
  boost::system::error_code failed;
  for (;;) {
    size_line.clear();
    std::array<asio::const_buffer, 4> out{};
    std::size_t used = 0;
    if (first) out[used++] = asio::buffer(head_);
    if (!head_only && !part.empty()) {
      if (chunked) {
        append_chunk_size(size_line, part.size());
        out[used++] = asio::buffer(size_line);
      }
      out[used++] = asio::buffer(part);
    }
    static constexpr std::string_view kPartEnd = "\r\n";
    static constexpr std::string_view kPartEndAndLast = "\r\n0\r\n\r\n";
    static constexpr std::string_view kLast = "0\r\n\r\n";
    if (chunked && !head_only) {
      std::string_view end = part.empty() ? (more ? std::string_view() : kLast) : (more ? kPartEnd : kPartEndAndLast);
      if (!end.empty()) out[used++] = asio::buffer(end.data(), end.size());
    }
    first = false;
    if (used != 0) {
      conn_.deadline = worker_.after(options_.idle_timeout);
      auto [ec, n] = co_await asio::async_write(socket_, std::span(out.data(), used),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        failed = ec;
        break;
      }
      sent += n;
      if (part_held != 0) holder->sent(std::exchange(part_held, 0));
    }
    if (!more) break;
    if (!written_ahead && response.rest->smaller_as_text()) {
      // Records held for a client that stops reading would be several times
      // the size of their text: write them out now, freeing each as written,
      // with the loop's other work between slices. The text counts against
      // the reply memory budget until sent.
      written_ahead = true;
      holder.emplace(ReplyMemory::instance(), [io = &worker_.io, alive] {
        asio::post(*io, [alive] {
          if (Connection* c = *alive) {
            c->timed_out = true;
            c->cancel();
          }
        });
      });
      const json::memory_resource* source = response.rest->resource();
      for (bool rest = true; rest;) {
        std::string slice;
        slice.reserve(kPartBytes + kPartBytes / 16);  // a part ends after the item that fills it
        rest = response.rest->next(slice, kPartBytes);
        if (slice.capacity() > slice.size() + slice.size() / 8) slice.shrink_to_fit();
        if (!slice.empty()) {
          holder->add(slice.capacity(), source);
          ahead.push_back(std::move(slice));
        }
        conn_.deadline = worker_.after(options_.idle_timeout);  // the server's own work, not the client's
        if (rest) co_await let_others_run();
      }
      response.rest.reset();
      holder->written();
      if (conn_.timed_out) {
        failed = asio::error::operation_aborted;
        break;
      }
    }
    part.clear();
    if (written_ahead) {
      if (!ahead.empty()) {
        part = std::move(ahead.front());  // let go of each part once sent
        part_held = part.capacity();
        ahead.pop_front();
      }
      more = !ahead.empty();
    } else {
      more = response.rest->next(part, kPartBytes);
    }
  }
  response.rest.reset();
  co_return failed;
}

Session::WriteResult Session::write_continue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  return asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                           asio::as_tuple(asio::use_awaitable));
}

Task<void> Session::reply_and_close(const Response& response, bool head_only) {
  write_reply_head(head_, response, true);
  conn_.deadline = worker_.after(std::chrono::seconds(5));
  out_ = {asio::buffer(head_), head_only ? asio::const_buffer() : asio::buffer(response.body)};
  auto [ec, n] = co_await asio::async_write(socket_, out_, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await linger();
}

Task<void> Session::linger() {
  shutdown_send();
  conn_.timed_out = false;  // the drain has a deadline of its own
  std::array<char, 16384> sink;
  std::size_t drained = 0;
  conn_.deadline = worker_.after(std::chrono::seconds(2));
  while (drained < (4u << 20)) {
    auto [ec, got] = co_await socket_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += got;
  }
}

void Session::shutdown_send() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

bool Session::has_unread_bytes() {
  boost::system::error_code ec;
  return socket_.available(ec) != 0 && !ec;
}

}  // namespace korvantis::web::detail
