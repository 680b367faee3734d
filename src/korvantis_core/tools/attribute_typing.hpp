#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korvantis/model/field.hpp>

namespace korvantis_core {

/// The field names of model `cls` (`fields`) and those whose column type is
/// `sa_type` (`sa_type_fields`), each once, in declaration order. A model's
/// fields always carry a column type (declared, or derived from the C++ type:
/// std::int64_t gives BigInteger).
std::pair<std::vector<std::string>, std::vector<std::string>> get_class_fields_with_sa_type(
    const korvantis::model::ModelMeta& cls, korvantis::model::ColumnKind sa_type);

template <class T>
std::pair<std::vector<std::string>, std::vector<std::string>> get_class_fields_with_sa_type(
    korvantis::model::ColumnKind sa_type) {
  return get_class_fields_with_sa_type(T::korvantis_meta(), sa_type);
}

/// "2024-05-06T07:08:09.5+08:00" -> "2024-05-06 07:08:09": the first six
/// fields of an ISO 8601 date-time, whatever follows the seconds dropped.
/// Throws korvantis::ValueError "无法解析时间格式: {dt_str}" when `dt_str`
/// does not begin with YYYY-MM-DDTHH:MM:SS.
std::string convert_datetime_iso_to_standard(std::string_view dt_str);

/// Registers the module; idempotent.
void load_attribute_typing();

}  // namespace korvantis_core
