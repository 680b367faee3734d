/*
 * Turns validation error records into {field, message} pairs, taking each message from a fixed
 * table of templates keyed by error type. format walks the records in order: it checks loc, type
 * and ctx, derives the field through field_of, finds the template with error_message_template and
 * fills it from ctx with fill. The request and model forms differ in only two ways: how the
 * location becomes a field, and whether a malformed template throws or falls back to
 * kUnfillableErrorMessage.
 */
#include <korvantis_core/exception/check_messages.hpp>

#include <optional>
#include <string>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/errors.hpp>
#include <korvantis/model/text.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis/web/errors.hpp>

namespace korvantis_core {

namespace {

enum class Form { kRequest, kModel };

// Why a template could not be filled; the caller decides which are caught.
enum class FillFailure { kNone, kMissingKey, kIndex, kMalformed };

// Named substitution as str.format(**ctx) does it for these templates: "{name}"
// takes the text form of ctx[name], "{{" and "}}" are literal braces, a
// positional "{}" or "{0}" has no argument to take.
FillFailure fill(std::string_view tpl, const json::object& ctx, std::string& out) {
  // Cleared first because format reuses one buffer for every record.
  out.clear();
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    const char c = tpl[i];
    if (c == '}') {
      if (i + 1 < tpl.size() && tpl[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      // A "}" that is not doubled, as in "a}b", has no opening brace to close.
      return FillFailure::kMalformed;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < tpl.size() && tpl[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // The placeholder runs to the first closing brace. Its name stops at the first of "!:.[", so
    // "{gt:.2f}" reads ctx["gt"] and the spec has no effect on the text.
    const std::size_t close = tpl.find('}', i + 1);
    if (close == std::string_view::npos) return FillFailure::kMalformed;
    std::string_view field = tpl.substr(i + 1, close - i - 1);
    field = field.substr(0, field.find_first_of("!:.["));
    // An empty name ("{}") or an all-digit name ("{0}") is positional and has no argument to take.
    if (field.empty() || field.find_first_not_of("0123456789") == std::string_view::npos) {
      return FillFailure::kIndex;
    }
    const json::value* v = ctx.if_contains(field);
    if (!v) return FillFailure::kMissingKey;
    out += korvantis::model::python_str(*v);
    i = close;
  }
  return FillFailure::kNone;
}

// Request form: ["body", "name"] gives "name", ["body", "items", 0] gives the number 0 unchanged,
// and ["query"] gives "query" as text. Model form: ["items", 0, "name"] gives "items -> 0 ->
// name".
json::value field_of(const json::array& loc, Form form) {
  if (loc.empty()) return json::string("unknown");
  if (form == Form::kRequest) {
    if (loc.size() >= 2) return loc.back();
    return json::string(korvantis::model::python_str(loc.front()));
  }
  std::string joined;
  for (std::size_t i = 0; i < loc.size(); ++i) {
    if (i > 0) joined += " -> ";
    joined += korvantis::model::python_str(loc[i]);
  }
  return json::string(joined);
}

const json::value& required_key(const json::object& record, std::string_view key) {
  const json::value* v = record.if_contains(key);
  if (!v) throw korvantis::KeyError(std::string(key));
  return *v;
}

json::array format(const json::array& errors, Form form) {
  // Shared empty context for records without "ctx". Any placeholder then yields kMissingKey and so
  // kUnfillableErrorMessage.
  static const json::object kNoContext;
  json::array out;
  out.reserve(errors.size());
  std::string filled;
  for (const json::value& item : errors) {
    if (!item.is_object()) throw korvantis::TypeError("an error record must be a mapping");
    const json::object& record = item.get_object();
    // loc is checked before type, so a record that lacks both reports KeyError for "loc".
    const json::value& loc = required_key(record, "loc");
    if (!loc.is_array()) throw korvantis::TypeError("the location of an error record must be a list");
    json::value field = field_of(loc.get_array(), form);
    const json::value& type = required_key(record, "type");
    const json::object* ctx = &kNoContext;
    if (const json::value* c = record.if_contains("ctx")) {
      if (!c->is_object()) throw korvantis::TypeError("the context of an error record must be a mapping");
      ctx = &c->get_object();
    }
    // A type that is not a string falls back to the default template, like an unknown one.
    const std::string_view tpl =
        type.is_string() ? error_message_template(std::string_view(type.get_string())) : kDefaultErrorMessage;
    json::value message;
    switch (fill(tpl, *ctx, filled)) {
      case FillFailure::kNone:
        // The test compares the filled text. Any type whose template reads the same as
        // kDefaultErrorMessage therefore also shows the record's "msg", and that includes the
        // table's value_error entry. The "msg" is copied as whatever JSON it holds.
        if (filled == kDefaultErrorMessage) {
          const json::value* msg = record.if_contains("msg");
          message = msg ? *msg : json::value(json::string(kUnfillableErrorMessage));
        } else {
          message = json::string(filled);
        }
        break;
      case FillFailure::kMissingKey:
      case FillFailure::kIndex: message = json::string(kUnfillableErrorMessage); break;
      case FillFailure::kMalformed:
        // Only the request form rejects a malformed template; the model form falls back on the
        // next line.
        if (form == Form::kRequest) throw korvantis::ValueError("malformed message template: " + std::string(tpl));
        message = json::string(kUnfillableErrorMessage);
        break;
    }
    json::object result;
    result.emplace("field", std::move(field));
    result.emplace("message", std::move(message));
    out.emplace_back(std::move(result));
  }
  return out;
}

}  // namespace

std::string_view error_message_template(std::string_view type) noexcept {
  // Linear scan of the table with exact, case-sensitive matching. "value_error.email" is a key of
  // its own and is not reached through "value_error".
  for (const auto& [key, tpl] : ERROR_MESSAGES) {
    if (key == type) return tpl;
  }
  return kDefaultErrorMessage;
}

json::array format_request_validation_error(const json::array& errors) { return format(errors, Form::kRequest); }

json::array format_request_validation_error(const korvantis::web::RequestValidationError& exc) {
  return format(exc.errors(), Form::kRequest);
}

json::array format_model_validation_error(const json::array& errors) { return format(errors, Form::kModel); }

json::array format_model_validation_error(const korvantis::model::ValidationError& exc) {
  return format(exc.errors(), Form::kModel);
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.exception.check_messages", [](korvantis::modules::Module&) {});
