#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>

namespace korvantis::web {

/// Header lines of a request or a reply, in order; names as given.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// An HTTP error raised by the framework (404, 405, 401 ...) or by an endpoint.
/// what() is "<status>: <detail text>", e.g. "404: Not Found".
class HttpException : public std::runtime_error {
 public:
  /// The detail defaults to the status's reason phrase.
  explicit HttpException(unsigned status_code);
  HttpException(unsigned status_code, json::value detail, Headers headers = {});
  ~HttpException() override;

  unsigned status_code() const noexcept { return status_code_; }
  const json::value& detail() const noexcept { return detail_; }
  /// Headers the default handler sends with the reply (e.g. WWW-Authenticate).
  const Headers& headers() const noexcept { return headers_; }

 private:
  unsigned status_code_;
  json::value detail_;
  Headers headers_;
};

/// A request that does not match its endpoint's declared inputs. Each error
/// record is an object with "type", "loc" (first element "body", "query",
/// "path" or "header"), "msg", optional "input" and "ctx".
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(json::array errors);
  ~RequestValidationError() override;

  const json::array& errors() const noexcept { return errors_; }

 private:
  json::array errors_;
};

/// One error record for RequestValidationError.
json::object validation_error_record(std::string_view type, json::array loc, std::string_view msg,
                                     json::value input = nullptr);

}  // namespace korvantis::web
