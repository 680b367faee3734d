#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/model/model.hpp>

namespace korvantis_core {

/// One declared member of a labelled enumeration.
struct LabelEnumItem {
  std::string_view name;
  std::int64_t value;
  std::string_view label;
  std::string_view description = "";
};

/// A labelled enumeration as a run-time object: its class name and its members
/// in declaration order. Immutable; safe from any thread.
class LabelEnumClass {
 public:
  constexpr LabelEnumClass(std::string_view name, std::span<const LabelEnumItem> items) noexcept
      : name_(name), items_(items) {}

  std::string_view name() const noexcept { return name_; }
  std::span<const LabelEnumItem> items() const noexcept { return items_; }

  /// Index of the first member, in declaration order, whose label equals
  /// `label` exactly. Throws korvantis::ValueError
  /// "无效的标签: '<label>' in <class name>".
  std::size_t from_label(std::string_view label) const;
  /// Lookup by value: the member whose value equals the integer `value`, else
  /// _missing_(value). Throws korvantis::ValueError "... is not a valid <class name>".
  std::size_t lookup(const boost::json::value& value) const;
  std::size_t lookup(std::int64_t value) const;
  std::size_t lookup_text(std::string_view text) const;
  /// As lookup, without failing: the member for an integer value or a label
  /// text (with `from_text`, also the decimal text of a value); else none.
  std::optional<std::size_t> find(const boost::json::value& value, bool from_text = false) const noexcept;
  /// The allowed values as a validation message lists them: "1, 2 or 3".
  std::string expected_text() const;
  /// For a text: the first member whose label equals it; otherwise none.
  std::optional<std::size_t> _missing_(const boost::json::value& value) const;
  /// A new list of the labels of all members, in declaration order.
  std::vector<std::string> labels() const;
  /// The values of all members, in declaration order.
  std::vector<std::int64_t> values() const;

 private:
  std::string_view name_;
  std::span<const LabelEnumItem> items_;
};

namespace detail {

consteval bool distinct_values(std::span<const LabelEnumItem> items) {
  for (std::size_t i = 0; i < items.size(); ++i)
    for (std::size_t j = i + 1; j < items.size(); ++j)
      if (items[i].value == items[j].value) return false;
  return true;
}

template <std::size_t N>
consteval std::size_t index_of(const LabelEnumItem (&items)[N], std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (items[i].name == name) return i;
  return N;
}

/// A value inside a message: a text unchanged, a number in decimal ("1.0"
/// for a float), anything else as JSON.
std::string text_form(const boost::json::value& value);

struct MemberIndex {
  std::size_t index;
};

}  // namespace detail

/// Base of labelled integer enumerations; declare one with KORVANTIS_LABEL_ENUM.
/// An object is one member: it converts to (and compares equal with) its
/// integer value and carries a label and a description.
template <class E>
class LabelEnum {
 public:
  /// Lookup by value: the member of that integer value, or (through
  /// _missing_) of that label text. Throws korvantis::ValueError whose text
  /// contains "not a valid".
  explicit LabelEnum(const boost::json::value& value) : index_(enum_class().lookup(value)) {}
  explicit LabelEnum(std::int64_t value) : index_(enum_class().lookup(value)) {}
  explicit LabelEnum(std::string_view text) : index_(enum_class().lookup_text(text)) {}
  explicit LabelEnum(const char* text) : LabelEnum(std::string_view(text)) {}

  constexpr explicit LabelEnum(detail::MemberIndex member) noexcept : index_(member.index) {}
  /// The first declared member (the member of a default-constructed record).
  constexpr LabelEnum() noexcept : index_(0) {}

  constexpr std::int64_t value() const noexcept { return item().value; }
  constexpr operator std::int64_t() const noexcept { return item().value; }
  constexpr std::string_view name() const noexcept { return item().name; }
  constexpr std::string_view label() const noexcept { return item().label; }
  constexpr std::string_view description() const noexcept { return item().description; }

  /// The enumeration as a run-time object.
  static const LabelEnumClass& enum_class() noexcept {
    static constexpr LabelEnumClass cls(E::korvantis_enum_name, E::korvantis_enum_items);
    return cls;
  }
  /// The first member whose label equals `label`. Throws korvantis::ValueError.
  static E from_label(std::string_view label) { return E(detail::MemberIndex{enum_class().from_label(label)}); }
  /// A new list of the labels in declaration order.
  static std::vector<std::string> labels() { return enum_class().labels(); }
  /// Every member in declaration order.
  static std::vector<E> members() {
    std::vector<E> out;
    for (std::size_t i = 0; i < std::size(E::korvantis_enum_items); ++i) out.push_back(E(detail::MemberIndex{i}));
    return out;
  }
  /// The member whose label equals the text `value`; none otherwise.
  static std::optional<E> _missing_(const boost::json::value& value) {
    if (auto i = enum_class()._missing_(value)) return E(detail::MemberIndex{*i});
    return std::nullopt;
  }

 private:
  constexpr const LabelEnumItem& item() const noexcept { return E::korvantis_enum_items[index_]; }

  std::size_t index_;
};

/// Whether `E` was declared with KORVANTIS_LABEL_ENUM.
template <class E>
concept LabelEnumType = requires {
  E::korvantis_enum_items;
  E::korvantis_enum_name;
} && std::is_base_of_v<LabelEnum<E>, E>;

}  // namespace korvantis_core

namespace korvantis::model::detail {

/// Labelled enumerations as model fields: an integer (column and JSON output),
/// given as a member's value or label; anything else fails with "enum" and
/// the allowed values in ctx["expected"].
template <korvantis_core::LabelEnumType E>
struct Conv<E> {
  static constexpr FieldKind kKind = FieldKind::kInt64;
  static constexpr bool kModel = false;
  static bool read(const FieldInfo&, E& out, const json::value& in, Issues& is, const PathNode* at, bool) {
    const korvantis_core::LabelEnumClass& cls = E::enum_class();
    if (auto index = cls.find(in, is.options().from_text)) {
      out = E(korvantis_core::detail::MemberIndex{*index});
      return true;
    }
    std::string expected = cls.expected_text();
    json::object ctx;
    ctx.emplace("expected", expected);
    is.add(at, "enum", "Input should be " + expected, std::move(ctx), in);
    return false;
  }
  static void write(const E& v, json::value& out) { out = v.value(); }
  static Value get(const E& v) { return Value(v.value()); }
  static void set(const FieldInfo& f, E& out, const Value& v) {
    out = E(value_to_int(f, v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
  }
};

}  // namespace korvantis::model::detail

#define KORVANTIS_LABEL_ENUM_DETAIL_PARENS ()
#define KORVANTIS_LABEL_ENUM_DETAIL_EXPAND(...)                                                      \
  KORVANTIS_LABEL_ENUM_DETAIL_EXPAND3(KORVANTIS_LABEL_ENUM_DETAIL_EXPAND3(                          \
      KORVANTIS_LABEL_ENUM_DETAIL_EXPAND3(KORVANTIS_LABEL_ENUM_DETAIL_EXPAND3(__VA_ARGS__))))
#define KORVANTIS_LABEL_ENUM_DETAIL_EXPAND3(...)                                                     \
  KORVANTIS_LABEL_ENUM_DETAIL_EXPAND2(KORVANTIS_LABEL_ENUM_DETAIL_EXPAND2(                          \
      KORVANTIS_LABEL_ENUM_DETAIL_EXPAND2(KORVANTIS_LABEL_ENUM_DETAIL_EXPAND2(__VA_ARGS__))))
#define KORVANTIS_LABEL_ENUM_DETAIL_EXPAND2(...)                                                     \
  KORVANTIS_LABEL_ENUM_DETAIL_EXPAND1(KORVANTIS_LABEL_ENUM_DETAIL_EXPAND1(                          \
      KORVANTIS_LABEL_ENUM_DETAIL_EXPAND1(KORVANTIS_LABEL_ENUM_DETAIL_EXPAND1(__VA_ARGS__))))
#define KORVANTIS_LABEL_ENUM_DETAIL_EXPAND1(...) __VA_ARGS__
#define KORVANTIS_LABEL_ENUM_DETAIL_FOR_EACH(macro, Name, ...) \
  __VA_OPT__(KORVANTIS_LABEL_ENUM_DETAIL_EXPAND(KORVANTIS_LABEL_ENUM_DETAIL_HELPER(macro, Name, __VA_ARGS__)))
#define KORVANTIS_LABEL_ENUM_DETAIL_HELPER(macro, Name, a1, ...) \
  macro(Name, a1)                                                \
  __VA_OPT__(KORVANTIS_LABEL_ENUM_DETAIL_AGAIN KORVANTIS_LABEL_ENUM_DETAIL_PARENS(macro, Name, __VA_ARGS__))
#define KORVANTIS_LABEL_ENUM_DETAIL_AGAIN() KORVANTIS_LABEL_ENUM_DETAIL_HELPER

#define KORVANTIS_LABEL_ENUM_DETAIL_ITEM(Name, member) KORVANTIS_LABEL_ENUM_DETAIL_ITEM_I member
#define KORVANTIS_LABEL_ENUM_DETAIL_ITEM_I(member, ...) ::korvantis_core::LabelEnumItem{#member, __VA_ARGS__},
#define KORVANTIS_LABEL_ENUM_DETAIL_DECLARE(Name, member) KORVANTIS_LABEL_ENUM_DETAIL_DECLARE_I(Name, KORVANTIS_LABEL_ENUM_DETAIL_FIRST member)
#define KORVANTIS_LABEL_ENUM_DETAIL_DECLARE_I(Name, member) KORVANTIS_LABEL_ENUM_DETAIL_DECLARE_II(Name, member)
#define KORVANTIS_LABEL_ENUM_DETAIL_DECLARE_II(Name, member) static const Name member;
#define KORVANTIS_LABEL_ENUM_DETAIL_DEFINE(Name, member) KORVANTIS_LABEL_ENUM_DETAIL_DEFINE_I(Name, KORVANTIS_LABEL_ENUM_DETAIL_FIRST member)
#define KORVANTIS_LABEL_ENUM_DETAIL_DEFINE_I(Name, member) KORVANTIS_LABEL_ENUM_DETAIL_DEFINE_II(Name, member)
#define KORVANTIS_LABEL_ENUM_DETAIL_DEFINE_II(Name, member)                 \
  inline constexpr Name Name::member{::korvantis_core::detail::MemberIndex{ \
      ::korvantis_core::detail::index_of(Name::korvantis_enum_items, #member)}};
#define KORVANTIS_LABEL_ENUM_DETAIL_FIRST(member, ...) member

/// Declares a labelled enumeration at namespace scope, one member a tuple of
/// name, value, label and an optional description:
///
///     KORVANTIS_LABEL_ENUM(Status,
///       (ENABLED, 1, "启用"),
///       (DISABLED, 2, "停用", "no longer in use"))
///
/// gives the type `Status` with members `Status::ENABLED` and `Status::DISABLED`.
/// Two members of one value fail the build. Labels may repeat: lookups by
/// label then find the member declared first.
#define KORVANTIS_LABEL_ENUM(Name, ...)                                                         \
  struct Name : ::korvantis_core::LabelEnum<Name> {                                             \
    using ::korvantis_core::LabelEnum<Name>::LabelEnum;                                         \
    static constexpr ::std::string_view korvantis_enum_name = #Name;                            \
    static constexpr ::korvantis_core::LabelEnumItem korvantis_enum_items[] = {                \
        KORVANTIS_LABEL_ENUM_DETAIL_FOR_EACH(KORVANTIS_LABEL_ENUM_DETAIL_ITEM, Name, __VA_ARGS__)}; \
    KORVANTIS_LABEL_ENUM_DETAIL_FOR_EACH(KORVANTIS_LABEL_ENUM_DETAIL_DECLARE, Name, __VA_ARGS__)   \
  };                                                                                            \
  static_assert(::korvantis_core::detail::distinct_values(Name::korvantis_enum_items),          \
                "labelled enumeration " #Name ": two members share one value");                \
  KORVANTIS_LABEL_ENUM_DETAIL_FOR_EACH(KORVANTIS_LABEL_ENUM_DETAIL_DEFINE, Name, __VA_ARGS__)
