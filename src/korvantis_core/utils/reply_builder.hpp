#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/modules/class_info.hpp>
#include <korvantis/web/fwd.hpp>

namespace korvantis_core {

namespace json = korvantis::json;

/// A record that is no model but has a class entry and a JSON form (a
/// `Paging` page): a payload named by its class.
template <class T>
concept NamedRecord = !korvantis::model::Model<std::remove_cvref_t<T>> && requires(T&& record) {
  { std::forward<T>(record).to_json() } -> std::convertible_to<json::value>;
  // Looked up as class_of<T>() looks it up; checked here, where a type without one is no record.
  { korvantis_class_of(korvantis::modules::ClassTag<std::remove_cvref_t<T>>{}) }
      -> std::same_as<const korvantis::modules::ClassInfo&>;
};

/// A model object's JSON output as replies give it: in a table model, a
/// column of the 64-bit integer type is its decimal text (null stays null),
/// as in query records, so that one column reads alike however it is fetched
/// and ids past 2^53 stay exact in JavaScript; everything else as
/// model::to_json.
json::value reply_json(const korvantis::model::ModelMeta& meta, const void* object);

/// A reply payload: a JSON value and the name of its type. Models give their
/// declared name (korvantis::model::type_name), named records their class name
/// (a `Paging` page gives "Paging"); plain JSON values
/// give the name of the matching Python type: "dict", "list", "str", "int",
/// "float", "bool"; null is no payload.
class Payload {
 public:
  Payload() = default;
  Payload(std::nullptr_t) {}
  Payload(json::value value);
  Payload(json::object value) : Payload(json::value(std::move(value))) {}
  Payload(json::array value) : Payload(json::value(std::move(value))) {}
  Payload(json::string value) : Payload(json::value(std::move(value))) {}
  Payload(const char* text) : Payload(json::value(json::string(text))) {}
  Payload(std::string_view text) : Payload(json::value(json::string(text))) {}
  Payload(const std::string& text) : Payload(json::value(json::string(text))) {}
  Payload(bool v) : Payload(json::value(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Payload(I v) : Payload(json::value(static_cast<std::int64_t>(v))) {}
  Payload(double v) : Payload(json::value(v)) {}
  /// A runtime value: its JSON form, named "datetime", "date", "time",
  /// "Decimal", "bytes" or as the plain JSON values are.
  Payload(const korvantis::model::Value& value);
  /// A model object: its reply_json, named by its declared name.
  template <korvantis::model::Model M>
  Payload(const M& model)
      : value_(reply_json(M::korvantis_meta(), &model)), type_name_(korvantis::model::type_name<M>()) {}
  /// A named record: its JSON form (moved out of an rvalue), named by its class.
  template <NamedRecord R>
  Payload(R&& record)  // NOLINT: a payload takes any record
      : value_(std::forward<R>(record).to_json()),
        type_name_(korvantis::modules::class_of<std::remove_cvref_t<R>>().name()) {}
  /// A list of model objects, each as reply_json: named "list".
  template <korvantis::model::Model M>
  Payload(const std::vector<M>& models) : value_(json::array()), type_name_("list") {
    json::array& out = value_.get_array();
    out.reserve(models.size());
    for (const M& m : models) out.emplace_back(reply_json(M::korvantis_meta(), &m));
  }
  /// A value with an explicit type name.
  Payload(json::value value, std::string type_name) : value_(std::move(value)), type_name_(std::move(type_name)) {}

  bool is_none() const noexcept { return value_.is_null(); }
  const json::value& value() const noexcept { return value_; }
  /// The value, given up: the payload is none after.
  json::value release() && noexcept { return std::exchange(value_, nullptr); }
  /// None when there is no payload.
  const std::optional<std::string>& type_name() const noexcept { return type_name_; }

 private:
  json::value value_{};
  std::optional<std::string> type_name_{};
};

/// The envelope of success and failure replies.
struct DataResponse {
  KORVANTIS_MODEL(DataResponse,
      (bool, success),
      (std::int64_t, code),
      (std::string, message),
      (json::value, data, .default_value(nullptr)),
      (std::optional<std::string>, name))
};

/// The envelope of error replies.
struct ErrorResponse {
  KORVANTIS_MODEL(ErrorResponse,
      (bool, success, .default_value(false)),
      (std::int64_t, code),
      (std::string, message),
      (json::value, error, .default_value(nullptr)),
      (std::optional<std::string>, name))
};

struct SuccessArgs {
  std::string message = "操作成功";
  Payload data{};
  std::optional<std::string> name = std::nullopt;
};

struct FailureArgs {
  std::string message = "操作失败";
  std::int64_t code = 500;
  Payload data{};
  std::optional<std::string> name = std::nullopt;
};

struct ErrorArgs {
  Payload error;  ///< required (null allowed): leaving it out does not compile warning-free
  std::string message = "服务器异常";
  std::int64_t code = 500;
  std::optional<std::string> name = std::nullopt;
};

/// Builds the JSON reply envelopes. Every reply has HTTP status 200; the outcome
/// is in "success" and "code". The envelope's name is the given `name`, else the
/// payload's type name, else none for success and "" otherwise.
class ResponseUtil {
 public:
  /// {"success": true, "code": 200, "message", "data", "name"}.
  static korvantis::web::Response success(SuccessArgs args = {});
  /// {"success": false, "code", "message", "data", "name"}.
  static korvantis::web::Response failure(FailureArgs args = {});
  /// {"success": false, "code", "message", "error", "name"}. When
  /// `AppConfig().environment.is_prod` (read on every call) the detail is
  /// withheld (null) and a fixed notice is appended to the message.
  static korvantis::web::Response error(ErrorArgs args);

  /// The envelopes themselves, for callers that encode them elsewhere.
  static DataResponse success_envelope(SuccessArgs args = {});
  static DataResponse failure_envelope(FailureArgs args = {});
  static ErrorResponse error_envelope(ErrorArgs args);
};

/// Appended to error messages in production mode.
inline constexpr std::string_view kProductionErrorNotice = "生产环境不提供详细错误，请联系管理员解决遇到的问题";

}  // namespace korvantis_core
