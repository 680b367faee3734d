#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>

namespace korvantis_core {

namespace json = korvantis::json;

/// Base of the failures that clients see. The central handlers copy `code`,
/// `name`, `message` and `errors` into the error envelope; what() is `message`.
class KorvantisException : public std::runtime_error {
 public:
  /// `errors`: any JSON value; null means none.
  KorvantisException(std::int64_t code, std::string name, std::string message, json::value errors = nullptr);
  ~KorvantisException() override;

  std::int64_t code() const noexcept { return code_; }
  const std::string& name() const noexcept { return name_; }
  const json::value& errors() const noexcept { return errors_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::int64_t code_;
  std::string name_;
  json::value errors_;
  std::string message_;
};

/// Arguments of the four kinds that carry a message and optional text detail:
/// `LoginException({.message = "..."})`.
struct ExceptionArgs {
  std::string message;                        ///< required; there is no default message
  std::optional<std::string> errors = std::nullopt;
};

class LoginException : public KorvantisException {
 public:
  static constexpr std::string_view kDoc = " 自定义 登录异常 ";
  explicit LoginException(ExceptionArgs args);
  ~LoginException() override;
};

class AuthException : public KorvantisException {
 public:
  static constexpr std::string_view kDoc = " 自定义 令牌异常 ";
  explicit AuthException(ExceptionArgs args);
  ~AuthException() override;
};

class PermissionException : public KorvantisException {
 public:
  static constexpr std::string_view kDoc = " 自定义 权限异常 ";
  explicit PermissionException(ExceptionArgs args);
  ~PermissionException() override;
};

class ServiceErrorException : public KorvantisException {
 public:
  static constexpr std::string_view kDoc = " 自定义 服务异常 ";
  explicit ServiceErrorException(ExceptionArgs args);
  ~ServiceErrorException() override;
};

/// Arguments of DataNotFoundException; every one optional.
struct DataNotFoundArgs {
  std::string message = "数据未找到";
  std::optional<std::string> model_class = std::nullopt;
  std::optional<std::int64_t> primary_id = std::nullopt;
  /// A text, a list of texts, or null.
  json::value primary_field = nullptr;
};

class DataNotFoundException : public KorvantisException {
 public:
  static constexpr std::string_view kDoc = "自定义项目未找到异常";
  /// Detail: {"model_class", "primary_field", "primary_id"}, in this order,
  /// null where not given. Throws korvantis::TypeError when `primary_field` is
  /// neither null, a text nor a list of texts.
  explicit DataNotFoundException(DataNotFoundArgs args = {});
  ~DataNotFoundException() override;
};

}  // namespace korvantis_core
