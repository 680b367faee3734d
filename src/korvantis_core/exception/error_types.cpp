/*
 * Builds the client-facing exception kinds on KorvantisException. Each kind fixes its code and
 * name and passes its message and error detail up. The four message-only kinds turn their optional
 * text into a JSON string or null. DataNotFoundException first checks its arguments and assembles
 * a detail object from them.
 */
#include <korvantis_core/exception/error_types.hpp>

#include <algorithm>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/register.hpp>

namespace korvantis_core {

namespace {

json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(json::string(*text)) : json::value(nullptr);
}

json::value not_found_detail(const DataNotFoundArgs& args) {
  const json::value& field = args.primary_field;
  // An empty list passes, since all_of over no elements is true.
  const bool ok = field.is_null() || field.is_string() ||
                  (field.is_array() && std::all_of(field.get_array().begin(), field.get_array().end(),
                                                   [](const json::value& v) { return v.is_string(); }));
  if (!ok) throw korvantis::TypeError("primary_field must be a text, a list of texts or none");
  json::object detail;
  // Members are added in the documented order: model_class, primary_field, primary_id.
  detail.emplace("model_class", text_or_null(args.model_class));
  detail.emplace("primary_field", field);
  detail.emplace("primary_id", args.primary_id ? json::value(*args.primary_id) : json::value(nullptr));
  return detail;
}

}  // namespace

// The std::runtime_error base is built first whatever the initialiser order, so it copies message
// before message_ moves from it. what() and message() therefore hold the same text.
KorvantisException::KorvantisException(std::int64_t code, std::string name, std::string message, json::value errors)
    : std::runtime_error(message),
      code_(code),
      name_(std::move(name)),
      errors_(std::move(errors)),
      message_(std::move(message)) {}
KorvantisException::~KorvantisException() = default;

// Code 401 is shared with AuthException; only the name tells the two apart.
LoginException::LoginException(ExceptionArgs args)
    : KorvantisException(401, "LoginError", std::move(args.message), text_or_null(args.errors)) {}
LoginException::~LoginException() = default;

AuthException::AuthException(ExceptionArgs args)
    : KorvantisException(401, "AuthError", std::move(args.message), text_or_null(args.errors)) {}
AuthException::~AuthException() = default;

PermissionException::PermissionException(ExceptionArgs args)
    : KorvantisException(403, "PermissionError", std::move(args.message), text_or_null(args.errors)) {}
PermissionException::~PermissionException() = default;

ServiceErrorException::ServiceErrorException(ExceptionArgs args)
    : KorvantisException(500, "ServiceError", std::move(args.message), text_or_null(args.errors)) {}
ServiceErrorException::~ServiceErrorException() = default;

// message is copied, not moved, because args is then passed whole to not_found_detail. A TypeError
// thrown there ends construction.
DataNotFoundException::DataNotFoundException(DataNotFoundArgs args)
    : KorvantisException(404, "DataNotFoundError", args.message, not_found_detail(args)) {}
DataNotFoundException::~DataNotFoundException() = default;

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.exception.error_types", [](korvantis::modules::Module&) {});
