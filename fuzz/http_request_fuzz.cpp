// Sends each input as raw bytes over a loopback connection to a running
// server with a small application, half-closes, and reads the answer to the
// end: the same path a client's bytes take. Every answer must be HTTP/1.x.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include <korvantis/web/application.hpp>
#include <korvantis/web/server.hpp>

namespace {

using namespace korvantis::web;

struct Service {
  Application app;
  std::unique_ptr<Server> server;

  Service() {
    app.router().get("/hello", [](Context&) -> korvantis::Task<Response> {
      co_return json_response(korvantis::json::value{{"message", "hello"}});
    });
    app.router().post("/echo", [](Context& ctx) -> korvantis::Task<Response> { co_return json_response(ctx.json()); });
    app.router().get("/items/{id}", [](Context& ctx) -> korvantis::Task<Response> {
      Request& r = ctx.request();
      korvantis::json::object out;
      out["id"] = std::string(r.path_param("id").value_or(""));
      out["q"] = r.query_param("q").value_or("");
      out["host"] = std::string(r.header("host").value_or(""));
      co_return json_response(out);
    });
    ServerOptions options;
    options.port = 0;
    options.workers = 1;
    options.max_body_bytes = 4096;
    options.max_header_bytes = 4096;
    options.max_url_bytes = 1024;
    options.header_timeout = std::chrono::seconds(2);
    options.body_timeout = std::chrono::seconds(2);
    options.idle_timeout = std::chrono::seconds(2);
    options.shutdown_timeout = std::chrono::seconds(1);
    server = std::make_unique<Server>(app, options);
    server->start();
  }
  ~Service() {
    server->stop();
    server->wait();
  }
};

Service& service() {
  static Service s;
  return s;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  timeval timeout{5, 0};  // longer than the server's own timeouts: a hang is a finding
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // libFuzzer's timer signal has no SA_RESTART: an interrupted connect goes
    // on in the background, so wait for it and read its outcome.
    if (errno != EINTR) std::abort();
    pollfd p{fd, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (ready != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) std::abort();
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& s = service();
  const int fd = connect_to(s.server->port());
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may refuse and close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) std::abort();  // the server never closed
    break;
  }
  ::close(fd);
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}
