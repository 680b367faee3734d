// Writers: members out as JSON, field by field and for whole models.

#include <korvantis/model/model.hpp>

namespace korvantis::model {

json::value FieldInfo::get_json(const void* obj) const {
  json::value out;
  ops.write_json(obj, out, DumpOptions{});
  return out;
}

namespace detail {

void write_text(json::value& out, std::string_view text) { out.emplace_string().assign(text.data(), text.size()); }

}  // namespace detail

json::object dump_object(const ModelMeta& meta, const void* obj, DumpOptions options) {
  json::object out;
  out.reserve(meta.fields().size());
  const FieldSet* set = options.exclude_unset ? &meta.fields_set_of(obj) : nullptr;
  for (const FieldInfo& f : meta.fields()) {
    if (set && !set->test(f.index)) continue;
    json::value& slot = out.emplace(f.name, nullptr).first->value();
    f.ops.write_json(obj, slot, options);
    if (options.exclude_none && slot.is_null()) out.erase(f.name);
  }
  return out;
}

}  // namespace korvantis::model
