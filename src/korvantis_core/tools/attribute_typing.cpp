#include <korvantis_core/tools/attribute_typing.hpp>

#include <algorithm>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/module.hpp>

namespace korvantis_core {

namespace model = korvantis::model;

std::pair<std::vector<std::string>, std::vector<std::string>> get_class_fields_with_sa_type(
    const model::ModelMeta& cls, model::ColumnKind sa_type) {
  // A declared model has one flat field table: no ancestors to walk, and
  // every field carries column metadata.
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  auto& [fields, sa_type_fields] = out;
  fields.reserve(cls.fields().size());
  for (const model::FieldInfo& f : cls.fields()) {
    if (std::find(fields.begin(), fields.end(), f.name) == fields.end()) fields.push_back(f.name);
    if (f.column.type.kind == sa_type &&
        std::find(sa_type_fields.begin(), sa_type_fields.end(), f.name) == sa_type_fields.end()) {
      sa_type_fields.push_back(f.name);
    }
  }
  return out;
}

namespace {
bool digits(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
}  // namespace

std::string convert_datetime_iso_to_standard(std::string_view dt_str) {
  // ^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})
  const std::string_view s = dt_str;
  const bool match = s.size() >= 19 && digits(s, 0, 4) && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' &&
                     digits(s, 8, 2) && s[10] == 'T' && digits(s, 11, 2) && s[13] == ':' && digits(s, 14, 2) &&
                     s[16] == ':' && digits(s, 17, 2);
  if (!match) throw korvantis::ValueError("无法解析时间格式: " + std::string(dt_str));
  std::string out(s.substr(0, 19));
  out[10] = ' ';
  return out;
}

void load_attribute_typing() {}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.tools.attribute_typing", [](korvantis::modules::Module&) {});
