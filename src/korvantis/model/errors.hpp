#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/json.hpp>

namespace korvantis::model {

/// One step of an error location: a field name or a list position.
using LocItem = std::variant<std::string, std::int64_t>;

/// One validation failure.
struct ErrorDetail {
  std::vector<LocItem> loc{};  ///< path to the offending value; empty for the whole input
  std::string type{};          ///< "missing", "string_type", "int_type", ...
  std::string msg{};           ///< English message ("Field required")
  json::object ctx{};          ///< values the message names ("min_length": 3); may be empty
  json::value input{};         ///< the offending input (null when there was none)

  /// {"type", "loc", "msg", "input", "ctx"} ("ctx" only when not empty).
  json::object to_json() const;
};

/// The error records as a JSON array (the form the message formatters read).
json::array errors_to_json(const std::vector<ErrorDetail>& errors);

/// Validation of input into a model failed. Carries every failure found, in
/// field order. what(): "2 validation errors for AuthUser" and one block per
/// error (location, message, [type=...]).
class ValidationError : public ValueError {
 public:
  ValidationError(std::string title, std::vector<ErrorDetail> errors);
  ~ValidationError() override;

  /// The model's name (or another title for the validated input).
  const std::string& title() const noexcept { return title_; }
  const std::vector<ErrorDetail>& details() const noexcept { return errors_; }
  /// The error records as JSON: an array of {type, loc, msg, input, ctx}.
  json::array errors() const;

 private:
  std::string title_;
  std::vector<ErrorDetail> errors_;
};

/// Limits for parse_json.
struct ParseOptions {
  std::size_t max_depth = 64;  ///< nesting of arrays and objects
};

/// Parses JSON text. Invalid text or nesting deeper than `max_depth` throws
/// ValidationError with one "json_invalid" record (empty location).
json::value parse_json(std::string_view text, ParseOptions options = {});

}  // namespace korvantis::model
