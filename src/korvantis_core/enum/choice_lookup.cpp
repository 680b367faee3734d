/*
 * Normalises one enumerated field of a JSON request record in place. The field may arrive as the
 * member's value under its own key, as its label under the key with "_label" appended, or as both.
 * given treats a missing key and a null alike. The enum class turns values and labels into an
 * index into its items, and the render helpers list the allowed values or labels in the error
 * text. Every failure is a korvantis::ValueError that nests the lookup's own failure, and it is
 * raised before the record is changed.
 */
#include <korvantis_core/enum/choice_lookup.hpp>

#include <exception>
#include <string>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/register.hpp>

namespace korvantis_core {
namespace {

namespace json = boost::json;

using detail::text_form;

// Shows integer values in list form: {1, 2} gives "[1, 2]", because fmt::join puts the separator
// only between elements.
std::string render(const std::vector<std::int64_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

// Puts each label in single quotes: {"a", "b"} gives "['a', 'b']", and an empty list gives "[]".
std::string render(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ", ";
    out += "'" + labels[i] + "'";
  }
  return out + "]";
}

// Missing and null are alike: absent.
const json::value* given(const json::object& data, std::string_view key) {
  const json::value* v = data.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Turns a label into an index into enum_cls.items(). A label that is not a JSON string fails here
// with ValueError before from_label runs, so the caller's catch rewrites both failures the same
// way.
std::size_t member_by_label(const LabelEnumClass& enum_cls, const json::value& label) {
  if (!label.is_string())
    throw korvantis::ValueError(fmt::format("无效的标签: '{}' in {}", text_form(label), enum_cls.name()));
  return enum_cls.from_label(label.get_string());
}

}  // namespace

void choice_lookup_field(json::object& data, std::string_view field_name, const LabelEnumClass& enum_cls) {
  const std::string label_key = std::string(field_name) + "_label";
  const json::value* value = given(data, field_name);
  const json::value* label = given(data, label_key);
  json::value resolved = nullptr;
  // Label only: the value comes from the matched item. For example, {"x_label": L} with L at index
  // 2 becomes {"x": items()[2].value}.
  if (value == nullptr && label != nullptr) {
    std::size_t index;
    try {
      index = member_by_label(enum_cls, *label);
    } catch (const korvantis::ValueError&) {
      std::throw_with_nested(korvantis::ValueError("无效的 " + label_key + ": '" + text_form(*label) +
                                                   "'，允许值: " + render(enum_cls.labels())));
    }
    resolved = enum_cls.items()[index].value;
  } else if (value != nullptr && label == nullptr) {
    // Value only: lookup serves purely as a check. Its index is discarded and the given value is
    // kept as it is.
    try {
      enum_cls.lookup(*value);
    } catch (const korvantis::ValueError&) {
      std::throw_with_nested(korvantis::ValueError("无效的 " + std::string(field_name) + ": " + text_form(*value) +
                                                   "，允许值: " + render(enum_cls.values())));
    }
    // Copied here because value points into data, which insert_or_assign below may reorganise.
    resolved = *value;
  } else if (value != nullptr && label != nullptr) {
    // Told apart by kind, not by message text: a label may itself contain the
    // words that mark a failed lookup.
    std::size_t index;
    try {
      index = enum_cls.lookup(*value);
    } catch (const korvantis::ValueError&) {
      std::throw_with_nested(korvantis::ValueError(
          std::string(field_name) + " 或 " + label_key + " 无效。允许的 " + std::string(field_name) + ": " +
          render(enum_cls.values()) + "，允许的 " + label_key + ": " + render(enum_cls.labels())));
    }
    // The given label must equal this item's own label exactly, and a label that is not a string
    // never matches.
    const std::string_view expected = enum_cls.items()[index].label;
    if (!label->is_string() || label->get_string() != expected)
      throw korvantis::ValueError(std::string(field_name) + "(" + text_form(*value) + ") 与 " + label_key + "('" +
                                  text_form(*label) + "') 不一致，应为 '" + std::string(expected) + "'");
    resolved = *value;
  }
  // Also reached when neither key was given; resolved is then null, so the field is present but
  // null. A field that was missing is appended at the end of the record.
  data.insert_or_assign(field_name, std::move(resolved));
  // Tested with contains rather than given, so a label key that holds null is removed too.
  if (data.contains(label_key)) {
    // object::erase moves the last member into the gap; keep the record's order.
    json::object kept(data.storage());
    kept.reserve(data.size() - 1);
    for (auto& member : data)
      if (member.key() != label_key) kept.emplace(member.key(), std::move(member.value()));
    data = std::move(kept);
  }
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.enum.choice_lookup", [](korvantis::modules::Module&) {});
