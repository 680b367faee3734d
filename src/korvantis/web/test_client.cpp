#include <korvantis/web/test_client.hpp>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <korvantis/log/log.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/detail/lifespan.hpp>

namespace korvantis::web {

namespace asio = boost::asio;

struct TestClient::Impl {
  Application& app;
  TestClientOptions options;
  asio::io_context io{1};
  detail::LifespanRunner lifespan;
  bool entered = false;

  Impl(Application& a, TestClientOptions o) : app(a), options(std::move(o)), lifespan(a) {}

  // The lifespan may keep work pending on the loop, so run it until the
  // awaited task is done rather than until it is idle.
  template <class T>
  T run(Task<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (io.stopped()) io.restart();
      io.run_one();
    }
    return future.get();
  }
};

TestClient::TestClient(Application& app, TestClientOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {
  if (impl_->options.lifespan) {
    impl_->run(impl_->lifespan.enter());
    impl_->entered = true;
  }
}

TestClient::~TestClient() {
  try {
    close();
  } catch (const std::exception& e) {
    log::get_logger("korvantis.web").log(log::kError, std::string("lifespan failed at shutdown: ") + e.what());
  }
}

void TestClient::close() {
  if (!impl_->entered) return;
  impl_->entered = false;
  impl_->run(impl_->lifespan.leave());
}

Response TestClient::request(std::string method, std::string target, std::string body, Headers headers) {
  bool has_host = false;
  for (const auto& [name, value] : headers) has_host = has_host || name == "host" || name == "Host";
  if (!has_host) headers.emplace_back("host", impl_->options.host);
  if (!body.empty()) headers.emplace_back("content-length", std::to_string(body.size()));
  auto request = std::make_shared<Request>(std::move(method), std::move(target), std::move(headers), std::move(body));
  request->set_server("http", impl_->options.host);
  const Application& app = impl_->app;
  Response response = impl_->run([](const Application& a, std::shared_ptr<Request> r) -> Task<Response> {
    co_return co_await a.handle(*r);
  }(app, request));
  response.read_rest();  // the whole body, as a client reads it
  if (request->method() == "HEAD") response.body.clear();
  return response;
}

Response TestClient::get(std::string target, Headers headers) {
  return request("GET", std::move(target), {}, std::move(headers));
}

Response TestClient::delete_(std::string target, Headers headers) {
  return request("DELETE", std::move(target), {}, std::move(headers));
}

namespace {
Headers with_json(Headers headers) {
  headers.emplace_back("content-type", "application/json");
  return headers;
}
}  // namespace

Response TestClient::post(std::string target, const json::value& body, Headers headers) {
  return request("POST", std::move(target), dump_json(body), with_json(std::move(headers)));
}

Response TestClient::put(std::string target, const json::value& body, Headers headers) {
  return request("PUT", std::move(target), dump_json(body), with_json(std::move(headers)));
}

Response TestClient::patch(std::string target, const json::value& body, Headers headers) {
  return request("PATCH", std::move(target), dump_json(body), with_json(std::move(headers)));
}

}  // namespace korvantis::web
