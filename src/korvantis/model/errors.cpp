/*
 * Builds the JSON records and the readable summary for validation failures, and turns JSON parse
 * errors into one. ErrorDetail::to_json uses loc_json for its path, and errors_to_json maps a
 * whole list. ValidationError passes its summary to the base exception before keeping the title
 * and records. parse_json throws a parse failure as a ValidationError.
 */
#include <korvantis/model/errors.hpp>

#include <boost/json/parse.hpp>

#include <fmt/core.h>

namespace korvantis::model {

namespace {

json::array loc_json(const std::vector<LocItem>& loc) {
  json::array out;
  out.reserve(loc.size());
  for (const LocItem& item : loc) {
    if (const auto* name = std::get_if<std::string>(&item)) {
      out.emplace_back(json::string(*name));
    } else {
      out.emplace_back(std::get<std::int64_t>(item));
    }
  }
  return out;
}

// The summary never shows input values: they may hold passwords.
std::string summary(const std::string& title, const std::vector<ErrorDetail>& errors) {
  // One error gives "1 validation error for X"; two give "2 validation errors for X".
  std::string out = fmt::format("{} validation error{} for {}", errors.size(), errors.size() == 1 ? "" : "s", title);
  for (const ErrorDetail& e : errors) {
    out += '\n';
    std::string path;
    for (const LocItem& item : e.loc) {
      // Location {"items", 0, "name"} becomes "items.0.name".
      if (!path.empty()) path += '.';
      if (const auto* name = std::get_if<std::string>(&item)) {
        path += *name;
      } else {
        path += std::to_string(std::get<std::int64_t>(item));
      }
    }
    // An empty location prints no path line, only the message line.
    if (!path.empty()) out += path + "\n";
    out += fmt::format("  {} [type={}]", e.msg, e.type);
  }
  return out;
}

}  // namespace

json::object ErrorDetail::to_json() const {
  json::object o;
  o.emplace("type", json::string(type));
  o.emplace("loc", loc_json(loc));
  o.emplace("msg", json::string(msg));
  o.emplace("input", input);
  if (!ctx.empty()) o.emplace("ctx", ctx);
  return o;
}

json::array errors_to_json(const std::vector<ErrorDetail>& errors) {
  json::array out;
  out.reserve(errors.size());
  for (const ErrorDetail& e : errors) out.emplace_back(e.to_json());
  return out;
}

// The base is built first, so summary() reads title and errors before they are moved into the
// members.
ValidationError::ValidationError(std::string title, std::vector<ErrorDetail> errors)
    : ValueError(summary(title, errors)), title_(std::move(title)), errors_(std::move(errors)) {}

ValidationError::~ValidationError() = default;

json::array ValidationError::errors() const { return errors_to_json(errors_); }

json::value parse_json(std::string_view text, ParseOptions options) {
  json::parse_options po;
  po.max_depth = options.max_depth;
  boost::system::error_code ec;
  // Errors, including nesting deeper than max_depth, go to ec rather than being thrown.
  json::value v = json::parse(text, ec, {}, po);
  if (ec) {
    // The record keeps an empty location and a null input.
    ErrorDetail e;
    e.type = "json_invalid";
    e.msg = "Invalid JSON: " + ec.message();
    e.ctx.emplace("error", json::string(ec.message()));
    std::vector<ErrorDetail> errors;
    errors.push_back(std::move(e));
    throw ValidationError("json", std::move(errors));
  }
  return v;
}

}  // namespace korvantis::model
