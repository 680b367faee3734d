#pragma once

#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include <korvantis/web/http.hpp>

namespace korvantis::web {

class Application;

struct TestClientOptions {
  bool lifespan = false;            ///< enter the lifespan on construction, leave it on destruction
  std::string host = "testserver";  ///< the Host header sent
};

/// Drives requests through the whole application stack (middleware, routing,
/// dependencies, handlers) without a socket, on a loop of its own. One thread.
class TestClient {
 public:
  /// `app` must outlive the client. Throws the lifespan's start-up failure.
  explicit TestClient(Application& app, TestClientOptions options = {});
  ~TestClient();  ///< leaves the lifespan; its failure is logged
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  Response request(std::string method, std::string target, std::string body = {}, Headers headers = {});
  Response get(std::string target, Headers headers = {});
  Response delete_(std::string target, Headers headers = {});
  /// Sends `body` as JSON (content-type application/json).
  Response post(std::string target, const json::value& body, Headers headers = {});
  Response put(std::string target, const json::value& body, Headers headers = {});
  Response patch(std::string target, const json::value& body, Headers headers = {});
  /// Leaves the lifespan now and rethrows its failure.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvantis::web
