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

/// A payload with a list of more items than this is written a part at a time while
/// the reply is sent: a whole table is neither written on the event loop at
/// once nor held whole as text for a client that does not read.
constexpr std::size_t kPartedListItems = 1024;
/// What such a reply writes at once; a reply that ends within it is sent whole.
constexpr std::size_t kFirstPartBytes = 256 << 10;

void open_envelope(std::string& out, bool success, std::int64_t code, std::string_view message,
                   std::string_view detail_key) {
  out.reserve(128 + message.size());
  out.append(success ? R"({"success":true,"code":)" : R"({"success":false,"code":)");
  out.append(std::to_string(code));
  out.append(R"(,"message":)");
  korvantis::web::write_json_string(out, message);
  out.append(",\"");
  out.append(detail_key);
  out.append("\":");
}

void close_envelope(std::string& out, const std::optional<std::string>& name) {
  out.append(R"(,"name":)");
  if (name) {
    korvantis::web::write_json_string(out, *name);
  } else {
    out.append("null");
  }
  out.push_back('}');
}

/// Writes an envelope's JSON text straight from its parts, in the key order of
/// DataResponse and ErrorResponse: no intermediate JSON object, no copy of the
/// payload (replies are built on every request).
korvantis::web::Response reply(bool success, std::int64_t code, std::string_view message, std::string_view detail_key,
                               const json::value& detail, const std::optional<std::string>& name) {
  korvantis::web::Response res;
  open_envelope(res.body, success, code, message, detail_key);
  korvantis::web::write_json(res.body, detail);
  close_envelope(res.body, name);
  return res;
}

/// A list of more than kPartedListItems, or a mapping holding one (a page's rows).
bool holds_long_list(const json::value& v) {
  if (const json::array* list = v.if_array()) return list->size() > kPartedListItems;
  if (const json::object* members = v.if_object()) {
    for (const auto& member : *members) {
      const json::array* list = member.value().if_array();
      if (list && list->size() > kPartedListItems) return true;
    }
  }
  return false;
}

/// reply(), taking the payload: a long list goes out in parts, the same text.
korvantis::web::Response reply(bool success, std::int64_t code, std::string_view message, std::string_view detail_key,
                               json::value&& detail, const std::optional<std::string>& name) {
  if (!holds_long_list(detail)) return reply(success, code, message, detail_key, detail, name);
  korvantis::web::Response res;
  open_envelope(res.body, success, code, message, detail_key);
  std::string end;
  close_envelope(end, name);
  auto parts = korvantis::web::json_parts(std::move(detail), std::move(end));
  if (parts->next(res.body, kFirstPartBytes)) res.rest = std::move(parts);
  return res;
}

}  // namespace

json::value reply_json(const korvantis::model::ModelMeta& meta, const void* object) {
  json::object out = korvantis::model::dump_object(meta, object);
  if (!meta.is_table()) return out;
  for (const korvantis::model::FieldInfo& f : meta.fields()) {
    if (f.column.type.kind != korvantis::model::ColumnKind::kBigInteger) continue;
    json::value* v = out.if_contains(f.name);
    if (v == nullptr) continue;
    if (v->is_int64()) {
      *v = json::string(std::to_string(v->get_int64()));
    } else if (v->is_uint64()) {
      *v = json::string(std::to_string(v->get_uint64()));
    }
  }
  return out;
}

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
  auto name = envelope_name(args.name, args.data, std::nullopt);
  return reply(true, 200, args.message, "data", std::move(args.data).release(), name);
}

korvantis::web::Response ResponseUtil::failure(FailureArgs args) {
  auto name = envelope_name(args.name, args.data, std::string());
  return reply(false, args.code, args.message, "data", std::move(args.data).release(), name);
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
