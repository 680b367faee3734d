// Writing a connection's replies: the reply itself, the interim
// "100 Continue", the reply to a refused request, and closing without a reset.

#include <korvantis/web/detail/session.hpp>

#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <korvantis/web/detail/reply_head.hpp>

namespace korvantis::web::detail {

Session::WriteResult Session::write_reply(const Response& response, bool head_only, bool close) {
  write_reply_head(head_, response, close);
  out_ = {asio::buffer(head_), head_only ? asio::const_buffer() : asio::buffer(response.body)};
  conn_.deadline = worker_.after(options_.idle_timeout);
  return asio::async_write(socket_, out_, asio::as_tuple(asio::use_awaitable));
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
