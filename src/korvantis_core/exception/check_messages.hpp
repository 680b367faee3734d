#pragma once

#include <array>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/model/fwd.hpp>
#include <korvantis/web/fwd.hpp>

namespace korvantis_core {

namespace json = korvantis::json;

/// Error type -> message template; a placeholder in braces names a context value.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 20> ERROR_MESSAGES{{
    {"string_too_short", "长度不能少于 {min_length} 个字符"},
    {"string_too_long", "长度不能超过 {max_length} 个字符"},
    {"string_pattern_mismatch", "格式不符合要求"},
    {"string_type", "必须是字符串类型"},
    {"greater_than", "值必须大于 {gt}"},
    {"greater_than_equal", "值不能小于 {ge}"},
    {"less_than", "值必须小于 {lt}"},
    {"less_than_equal", "值不能大于 {le}"},
    {"int_type", "必须是整数"},
    {"float_type", "必须是数字"},
    {"missing", "该字段为必填项"},
    {"missing_argument", "缺少必需参数"},
    {"bool_type", "必须是布尔值"},
    {"enum", "值不在允许范围内: {expected}"},
    {"value_error", "值无效"},
    {"value_error.email", "邮箱格式不正确"},
    {"url_parsing", "URL 格式不正确"},
    {"literal_error", "值必须是: {expected}"},
    {"union_tag_invalid", "类型标签无效"},
    {"union_tag_not_found", "未找到类型标签"},
}};

/// Template of an error type the table lacks; the record's own "msg" is shown then.
inline constexpr std::string_view kDefaultErrorMessage = "值无效";
/// Message of a record whose template cannot be filled.
inline constexpr std::string_view kUnfillableErrorMessage = "输入格式不正确";

/// The table's template for `type`, or kDefaultErrorMessage.
std::string_view error_message_template(std::string_view type) noexcept;

/// Turns the error records of a request-validation failure (objects with "loc",
/// "type", optional "msg" and "ctx") into {"field", "message"} records, in
/// order. The field is the location's last element unchanged (two or more
/// elements), its only element as text, or "unknown".
/// Throws korvantis::KeyError for a record without "loc" or "type",
/// korvantis::TypeError for a location that is not a list or a "ctx" that is
/// not an object, korvantis::ValueError for a malformed template.
json::array format_request_validation_error(const json::array& errors);
json::array format_request_validation_error(const korvantis::web::RequestValidationError& exc);

/// As format_request_validation_error, with the field the location's elements
/// as text joined by " -> " ("items -> 0 -> name"), and a malformed template
/// giving kUnfillableErrorMessage.
json::array format_model_validation_error(const json::array& errors);
json::array format_model_validation_error(const korvantis::model::ValidationError& exc);

}  // namespace korvantis_core
