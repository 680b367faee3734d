#include <korvantis/web/errors.hpp>

#include <korvantis/web/http.hpp>

namespace korvantis::web {

namespace {

std::string detail_text(const json::value& detail) {
  if (detail.is_string()) return std::string(detail.get_string());
  return dump_json(detail);
}

std::string http_what(unsigned status_code, const json::value& detail) {
  return std::to_string(status_code) + ": " + detail_text(detail);
}

}  // namespace

HttpException::HttpException(unsigned status_code)
    : HttpException(status_code, json::string(reason_phrase(status_code))) {}

HttpException::HttpException(unsigned status_code, json::value detail, Headers headers)
    : std::runtime_error(http_what(status_code, detail)),
      status_code_(status_code),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

HttpException::~HttpException() = default;

RequestValidationError::RequestValidationError(json::array errors)
    : std::runtime_error(dump_json(errors)), errors_(std::move(errors)) {}

RequestValidationError::~RequestValidationError() = default;

json::object validation_error_record(std::string_view type, json::array loc, std::string_view msg,
                                     json::value input) {
  json::object record;
  record["type"] = type;
  record["loc"] = std::move(loc);
  record["msg"] = msg;
  record["input"] = std::move(input);
  return record;
}

}  // namespace korvantis::web
