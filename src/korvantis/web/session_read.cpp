// Reading a connection's requests: bounded buffering, parsing with Beast,
// the framing and limit checks, and the session loop that hands each request
// to the application. The server's only Beast translation unit.

#include <korvantis/web/detail/session.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <korvantis/web/application.hpp>
#include <korvantis/web/detail/ascii.hpp>

namespace korvantis::web::detail {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

/// One read from a socket; the read buffer holds at most the header limit plus this.
constexpr std::size_t kReadSize = 8192;
/// A chunk-size line with its extensions; longer ones are refused.
constexpr std::size_t kMaxChunkLine = 4096;

using Parser = http::request_parser<http::string_body>;

unsigned status_for(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return status::kRequestHeaderFieldsTooLarge;
  if (ec == http::error::body_limit) return status::kPayloadTooLarge;
  return status::kBadRequest;
}

/// Whether a Transfer-Encoding list, over all its fields, is exactly
/// "chunked": no other coding is decoded here, and chunked twice is no framing.
bool only_chunked(const Parser::value_type& message, std::size_t header_fields) {
  std::size_t codings = 0;
  bool chunked = false;
  std::size_t count = 0;
  for (const auto& field : message) {
    if (count++ == header_fields) break;
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list(field.value().data(), field.value().size());
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      ++codings;
      chunked = iequals(item, "chunked");
    }
  }
  return codings == 1 && chunked;
}

/// Limits and framing of a request whose header has been read; 0 when it may go on.
/// Fields after the first `header_fields` are a trailer already parsed.
unsigned check_header(const Parser& parser, const ServerOptions& options, std::size_t header_fields) {
  const auto& message = parser.get();
  if (message.target().size() > options.max_url_bytes) return status::kUriTooLong;
  if (auto length = parser.content_length(); length && *length > options.max_body_bytes) {
    return status::kPayloadTooLarge;
  }
  unsigned hosts = 0;
  bool transfer_encoding = false;
  bool content_length = false;
  std::size_t count = 0;
  for (const auto& field : message) {
    if (count++ == header_fields) break;
    switch (field.name()) {
      case http::field::host: ++hosts; break;
      case http::field::transfer_encoding: transfer_encoding = true; break;
      case http::field::content_length: content_length = true; break;
      default: break;
    }
  }
  if (hosts > 1 || (hosts == 0 && message.version() >= 11)) return status::kBadRequest;
  // Either framing could be meant: a peer reading the other one would see a different next request.
  if (transfer_encoding && (content_length || message.version() < 11 || !only_chunked(message, header_fields))) {
    return status::kBadRequest;
  }
  return 0;
}

/// Whether the header block whose unparsed rest starts `rest` ends within
/// `room` bytes, its blank line included. The parser takes whole lines only:
/// after `after_line`, a rest that starts with the blank line ends there.
bool header_ends_within(std::string_view rest, bool after_line, std::size_t room) {
  if (after_line && rest.starts_with("\r\n")) return room >= 2;
  return rest.substr(0, room).find("\r\n\r\n") != std::string_view::npos;
}

/// The bytes of the trailer section that starts `rest` (its fields and the
/// blank line that ends it); the parser has found its end before it asks.
std::size_t trailer_section_size(std::string_view rest) {
  if (rest.starts_with("\r\n")) return 2;
  auto end = rest.find("\r\n\r\n");
  return end == std::string_view::npos ? rest.size() : end + 4;
}

/// The parser of a chunked body waits for a whole chunk-size line, or after
/// the last chunk for the whole trailer: `pending` is what it holds back.
unsigned check_stalled_body(std::string_view pending, const ServerOptions& options) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the previous chunk
  auto eol = pending.find("\r\n");
  if (eol == std::string_view::npos || eol > kMaxChunkLine) {
    return pending.size() > kMaxChunkLine ? status::kBadRequest : 0;
  }
  return pending.size() - eol - 2 > options.max_header_bytes ? status::kRequestHeaderFieldsTooLarge : 0;
}

/// Fills `request` from a parsed message; trailer fields (after the first
/// `header_fields`) are left out.
void take_request(Request& request, Parser::value_type& message, std::string_view target, std::string body,
                  std::size_t header_fields) {
  request.assign(std::string_view(message.method_string().data(), message.method_string().size()), target,
                 std::move(body));
  std::size_t count = 0;
  for (const auto& field : message) {
    if (count++ == header_fields) break;
    request.add_header(std::string_view(field.name_string().data(), field.name_string().size()),
                       std::string_view(field.value().data(), field.value().size()));
  }
}

// The client's address; an IPv4 client of a dual-stack socket in its IPv4
// form, so that one client has one address whichever socket it reached.
std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  const boost::asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

Session::Session(tcp::socket socket, Worker& worker, const Application& app, const ServerOptions& options,
                 std::string server_host)
    : socket_(std::move(socket)), worker_(worker), app_(app), options_(options) {
  conn_.socket = &socket_;
  conn_.client_gone = &client_gone_;
  worker_.link(conn_);
  request_.set_server("http", std::move(server_host));
  // One source for the connection: once the peer has gone there is no next request.
  request_.set_client_gone(client_gone_.get_token());
  request_.set_peer_address(peer_text(socket_));
}

Task<void> serve_connection(tcp::socket socket, Worker& worker, const Application& app,
                            const ServerOptions& options, std::string server_host) {
  Session session(std::move(socket), worker, app, options, std::move(server_host));
  co_await session.run();
}

Task<void> Session::run() {
  // Holds an unfinished header, chunk line or trailer, never more than one read beyond the header limit.
  const std::size_t read_limit = options_.max_header_bytes + kReadSize;
  const std::size_t stall_check = std::min(kMaxChunkLine, options_.max_header_bytes);
  beast::flat_buffer buffer(read_limit);
  std::optional<Parser> parser;
  // Trailer fields are not taken into the request: they come after the header fields.
  std::size_t header_fields = SIZE_MAX;
  std::string_view fed;  // what the parser is given, for the last chunk's trailer
  auto on_chunk = [&](std::uint64_t size, beast::string_view extensions, boost::system::error_code& ec) {
    if (header_fields == SIZE_MAX) {
      header_fields = static_cast<std::size_t>(std::distance(parser->get().begin(), parser->get().end()));
    }
    if (extensions.size() > kMaxChunkLine) {
      ec = http::error::bad_chunk_extension;
    } else if (size == 0) {
      // The trailer is whole in `fed` by now and counts against the header
      // limit as the header block does; refused before its fields are parsed.
      const char* after_line = extensions.data() + extensions.size() + 2;
      std::string_view rest(after_line, static_cast<std::size_t>(fed.data() + fed.size() - after_line));
      if (trailer_section_size(rest) > options_.max_header_bytes) ec = http::error::header_limit;
    }
  };
  bool graceful = true;
  bool served = false;  // the idle timeout runs only between requests; before the first, the header timeout
  for (;;) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX)));
    parser->body_limit(options_.max_body_bytes);
    parser->eager(true);
    parser->on_chunk_header(on_chunk);
    header_fields = SIZE_MAX;
    bool header_checked = false;
    std::size_t header_taken = 0;  // bytes of the header block the parser has taken so far
    conn_.idle = buffer.size() == 0;
    conn_.deadline = worker_.after(conn_.idle && served ? options_.idle_timeout : options_.header_timeout);
    if (conn_.idle && worker_.stopping) conn_.deadline = std::min(conn_.deadline, Clock::now() + kStopGrace);
    unsigned refuse = 0;
    // Parse what is buffered (pipelined requests need no read), read when more is needed.
    for (;;) {
      if (buffer.size() != 0) {
        // The whole header block counts against the limit, however the parser takes it in.
        if (!header_checked && header_taken + buffer.size() > options_.max_header_bytes) {
          auto pending = buffer.data();
          if (!header_ends_within(std::string_view(static_cast<const char*>(pending.data()), pending.size()),
                                  header_taken != 0, options_.max_header_bytes - header_taken)) {
            refuse = status::kRequestHeaderFieldsTooLarge;
            break;
          }
        }
        boost::system::error_code ec;
        std::size_t used = 0;
        fed = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
        try {
          used = parser->put(buffer.data(), ec);
        } catch (const std::length_error&) {
          // One field longer than the parser can hold (a limit raised past 64 KiB): the client's input.
          refuse = status::kRequestHeaderFieldsTooLarge;
          break;
        }
        buffer.consume(used);
        if (!header_checked) header_taken += used;
        if (ec && ec != http::error::need_more) {
          refuse = status_for(ec);
          break;
        }
        if (!header_checked && parser->is_header_done()) {
          header_checked = true;
          refuse = check_header(*parser, options_, header_fields);
          if (refuse != 0) break;
          if (!parser->is_done()) {
            auto& message = parser->get();
            if (auto expect = message.find(http::field::expect);
                expect != message.end() && iequals(expect->value(), "100-continue")) {
              // The body is asked for only when the application would take it.
              std::string_view target(message.target().data(), message.target().size());
              take_request(request_, message, target, {}, header_fields);
              if (std::exception_ptr refusal = app_.check_head(request_)) {
                conn_.deadline = Clock::time_point::max();
                Response response = co_await app_.handle_exception(request_, refusal);
                response.read_rest();
                co_await reply_and_close(response, message.method() == http::verb::head);
                co_return;
              }
              auto [wec, wn] = co_await write_continue();
              if (wec) co_return;
            }
            conn_.deadline = worker_.after(options_.body_timeout);  // for the whole body, not per read
          }
        }
        if (parser->is_done()) break;
        if (ec != http::error::need_more && used != 0) continue;
        if (header_checked && buffer.size() > stall_check) {
          auto pending = buffer.data();
          refuse = check_stalled_body(std::string_view(static_cast<const char*>(pending.data()), pending.size()),
                                      options_);
          if (refuse != 0) break;
        }
      }
      if (buffer.size() >= read_limit) {  // the checks above refuse sooner; never grow past the bound
        refuse = header_checked ? status::kBadRequest : status::kRequestHeaderFieldsTooLarge;
        break;
      }
      auto [ec, n] = co_await socket_.async_read_some(
          buffer.prepare(std::min(std::max(kReadSize, buffer.capacity() - buffer.size()), read_limit - buffer.size())),
          asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (conn_.timed_out && !conn_.idle) {  // a request begun and not finished in time
          conn_.timed_out = false;
          refuse = status::kRequestTimeout;
          break;
        }
        // A stop's grace has passed: a request already received is still
        // answered; else the connection ends without a reset for one sent just now.
        if (ec == asio::error::operation_aborted && conn_.idle && conn_.timed_out && worker_.stopping) {
          conn_.timed_out = false;
          if (has_unread_bytes()) {
            conn_.deadline = worker_.after(options_.header_timeout);
            continue;
          }
          co_await linger();
          co_return;
        }
        co_return;  // peer gone, or timed out before a request began: nothing to answer
      }
      buffer.commit(n);
      if (conn_.idle) {
        conn_.idle = false;
        conn_.timed_out = false;  // a request that came as the wait ended has its own deadline
        conn_.deadline = worker_.after(options_.header_timeout);
      }
    }
    if (refuse != 0) {
      // Answered by the application's error handling like any refusal, then closed.
      conn_.deadline = Clock::time_point::max();
      bool head_only = false;
      // A body over the limit is refused as soon as its length is known, after the header fields.
      if (header_checked || refuse == status::kPayloadTooLarge) {
        auto& message = parser->get();
        head_only = message.method() == http::verb::head;
        std::string_view target(message.target().data(), message.target().size());
        take_request(request_, message, refuse == status::kUriTooLong ? std::string_view() : target, {},
                     header_fields);
      } else {
        request_.assign({}, {}, {});
      }
      Response response = co_await app_.handle_exception(request_, std::make_exception_ptr(HttpException(refuse)));
      response.read_rest();
      co_await reply_and_close(response, head_only);
      co_return;
    }
    conn_.deadline = Clock::time_point::max();  // the application's time is its own

    auto& message = parser->get();
    take_request(request_, message, std::string_view(message.target().data(), message.target().size()),
                 std::move(message.body()), header_fields);
    const bool keep_alive = message.keep_alive();
    const bool head_only = message.method() == http::verb::head;

    // Watched by the ticker for a peer that leaves; not when a next request is here already.
    conn_.watched = buffer.size() == 0;
    Response response = co_await app_.handle(request_);
    conn_.watched = false;

    bool close = !keep_alive || worker_.closing_all();
    boost::system::error_code wec;
    if (response.rest) {
      // Without chunked framing (HTTP/1.0) the body ends with the connection.
      const bool chunked = message.version() >= 11;
      close = close || !chunked;
      wec = co_await write_parts(response, head_only, close, chunked);
    } else {
      auto [ec, wn] = co_await write_reply(response, head_only, close);
      wec = ec;
    }
    if (wec) {
      graceful = false;
      break;
    }
    served = true;
    if (close) {
      // At a stop the peer may have sent more: it must get this reply, not a reset.
      if (worker_.closing_all() && keep_alive) {
        co_await linger();
        co_return;
      }
      break;
    }
  }
  if (graceful) shutdown_send();
}

}  // namespace korvantis::web::detail
