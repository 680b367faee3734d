#include <korvantis_core/utils/reply_builder.hpp>

#include <korvantis/base/json_type_name.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis/web/http.hpp>
#include <korvantis_core/config/settings_loader.hpp>

namespace korvantis_core {

namespace {

std::optional<std::string> plain_type_name(const json::value& v) {
  if (v.is_null()) return std::nullopt;  // a null payload names no type
  return std::string(korvantis::json_type_name(v));
}

std::optional<std::string> envelope_name(const std::optional<std::string>& given, const Payload& payload,
                                         std::optional<std::string> otherwise) {
  if (given) return given;
  if (!payload.is_none()) return payload.type_name();
  return otherwise;
}

DataResponse data_envelope(bool success, std::int64_t code, std::string message, const json::value& data,
                           std::optional<std::string> name) {
  DataResponse r;
  r.success = success;
  r.code = code;
  r.name = std::move(name);
  r.message = std::move(message);
  r.data = data;
  return r;
}

/// Writes an envelope's JSON text straight from its parts, in the key order of
/// DataResponse and ErrorResponse: no intermediate JSON object, no copy of the
/// payload (replies are built on every request).
korvantis::web::Response reply(bool success, std::int64_t code, std::string_view message, std::string_view detail_key,
                               const json::value& detail, const std::optional<std::string>& name) {
  korvantis::web::Response res;
  std::string& out = res.body;
  out.reserve(128 + message.size());
  out.append(success ? R"({"success":true,"code":)" : R"({"success":false,"code":)");
  out.append(std::to_string(code));
  out.append(R"(,"message":)");
  korvantis::web::write_json_string(out, message);
  out.append(",\"");
  out.append(detail_key);
  out.append("\":");
  korvantis::web::write_json(out, detail);
  out.append(R"(,"name":)");
  if (name) {
    korvantis::web::write_json_string(out, *name);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return res;
}

}  // namespace

Payload::Payload(json::value value) : value_(std::move(value)), type_name_(plain_type_name(value_)) {}

Payload::Payload(const korvantis::model::Value& value) : value_(value.to_json()) {
  using korvantis::model::ValueKind;
  switch (value.kind()) {
    case ValueKind::kDecimal: type_name_ = "Decimal"; break;
    case ValueKind::kDateTime: type_name_ = "datetime"; break;
    case ValueKind::kDate: type_name_ = "date"; break;
    case ValueKind::kTime: type_name_ = "time"; break;
    case ValueKind::kBytes: type_name_ = "bytes"; break;
    default: type_name_ = plain_type_name(value_); break;
  }
}

DataResponse ResponseUtil::success_envelope(SuccessArgs args) {
  return data_envelope(true, 200, std::move(args.message), args.data.value(),
                       envelope_name(args.name, args.data, std::nullopt));
}

DataResponse ResponseUtil::failure_envelope(FailureArgs args) {
  return data_envelope(false, args.code, std::move(args.message), args.data.value(),
                       envelope_name(args.name, args.data, std::string()));
}

ErrorResponse ResponseUtil::error_envelope(ErrorArgs args) {
  ErrorResponse r;
  r.success = false;
  r.code = args.code;
  r.name = envelope_name(args.name, args.error, std::string());
  r.message = std::move(args.message);
  r.error = args.error.value();
  if (AppConfig().environment.is_prod) {
    r.message += kProductionErrorNotice;
    r.error = nullptr;
  }
  return r;
}

korvantis::web::Response ResponseUtil::success(SuccessArgs args) {
  return reply(true, 200, args.message, "data", args.data.value(), envelope_name(args.name, args.data, std::nullopt));
}

korvantis::web::Response ResponseUtil::failure(FailureArgs args) {
  return reply(false, args.code, args.message, "data", args.data.value(),
               envelope_name(args.name, args.data, std::string()));
}

korvantis::web::Response ResponseUtil::error(ErrorArgs args) {
  auto name = envelope_name(args.name, args.error, std::string());
  if (AppConfig().environment.is_prod) {
    args.message += kProductionErrorNotice;
    return reply(false, args.code, args.message, "error", nullptr, name);
  }
  return reply(false, args.code, args.message, "error", args.error.value(), name);
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.utils.reply_builder", [](korvantis::modules::Module&) { korvantis_core::AppConfig(); });
