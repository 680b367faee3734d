/*
 * Bridges a model's typed members and the type-erased validation and output code. Conv<T>
 * specialisations give each member type a field kind and static functions: read (JSON into the
 * member, reporting into Issues), write (member to JSON), get and set (to and from a runtime
 * Value) and, for some types, set_plain. add_field instantiates per-member function templates over
 * a member pointer and stores their addresses in FieldInfo::ops, so the non-template code reaches
 * typed code through plain function pointers. KORVANTIS_MODEL expands inside a struct body into
 * the members with their initial values, a fields-set bitset, a lazily built static ModelMeta
 * filled by one add_field per declared field in declaration order, and visit methods. Optional and
 * vector conversions wrap another Conv, and model types recurse through read_model and
 * dump_object.
 */
#pragma once

// Template glue between model declarations and the type-erased validation
// and output code in readers.cpp, writers.cpp, conversions.cpp and
// checks.cpp. Not API.

namespace korvantis::model::detail {

// ---- non-template readers and converters -----------------------------------

bool read_bool(const FieldInfo& f, const json::value& in, bool& out, Issues& is, const PathNode* at);
// lo and hi bound the result; IntConv passes the numeric limits of the member's own integer type.
bool read_int(const FieldInfo& f, const json::value& in, std::int64_t& out, std::int64_t lo, std::int64_t hi,
              Issues& is, const PathNode* at);
bool read_double(const FieldInfo& f, const json::value& in, double& out, Issues& is, const PathNode* at);
// in_list is true for list items, and check_text then skips length constraints.
bool read_string(const FieldInfo& f, const json::value& in, std::string& out, bool in_list, Issues& is,
                 const PathNode* at);
bool read_decimal(const FieldInfo& f, const json::value& in, Decimal& out, Issues& is, const PathNode* at);
bool read_datetime(const FieldInfo& f, const json::value& in, DateTime& out, Issues& is, const PathNode* at);
bool read_date(const FieldInfo& f, const json::value& in, Date& out, Issues& is, const PathNode* at);
bool read_time(const FieldInfo& f, const json::value& in, Time& out, Issues& is, const PathNode* at);
bool read_bytes(const FieldInfo& f, const json::value& in, Bytes& out, bool in_list, Issues& is, const PathNode* at);
bool read_json(const FieldInfo& f, const json::value& in, json::value& out, Issues& is, const PathNode* at);
/// The array, or nullptr after reporting "list_type".
const json::array* read_list(const FieldInfo& f, const json::value& in, Issues& is, const PathNode* at);
/// Checks min_length / max_length of a list field after its items were read.
bool check_list_length(const FieldInfo& f, std::size_t n, const json::value& in, Issues& is, const PathNode* at);
bool read_model(const ModelMeta& meta, void* obj, const json::value& in, Issues& is, const PathNode* at);
// Called with a pointer to the member's value, or to the value inside an optional.
bool run_validator(const FieldInfo& f, void* inner, const json::value& in, Issues& is, const PathNode* at);

bool value_to_bool(const FieldInfo& f, const Value& v);
std::int64_t value_to_int(const FieldInfo& f, const Value& v, std::int64_t lo, std::int64_t hi);
double value_to_double(const FieldInfo& f, const Value& v);
std::string value_to_string(const FieldInfo& f, const Value& v);
Decimal value_to_decimal(const FieldInfo& f, const Value& v);
DateTime value_to_datetime(const FieldInfo& f, const Value& v);
Date value_to_date(const FieldInfo& f, const Value& v);
Time value_to_time(const FieldInfo& f, const Value& v);
Bytes value_to_bytes(const FieldInfo& f, const Value& v);
/// JSON from a kJson value or from JSON text; other kinds as Value::to_json.
json::value value_to_json(const FieldInfo& f, const Value& v);
/// Throws ValidationError when `is` holds failures.
void raise_if_failed(const FieldInfo& f, Issues& is);

// Used to write every text-like kind: strings, Decimal text, dates, times and bytes.
void write_text(json::value& out, std::string_view text);

// The last step of add_field, after the typed parts of info are filled in.
void finish_field(ModelMeta& meta, FieldInfo& info, bool column_given, std::optional<bool> nullable);

// ---- conversions per C++ type ---------------------------------------------

template <class T>
struct Conv;

// Shared by the scalar conversions: kModel is false and get wraps the member in a Value
// constructor, so a type added here needs a matching Value constructor.
template <class T, FieldKind K>
struct ScalarBase {
  static constexpr FieldKind kKind = K;
  static constexpr bool kModel = false;
  static Value get(const T& v) { return Value(v); }
};

template <>
struct Conv<bool> : ScalarBase<bool, FieldKind::kBool> {
  // The trailing bool is the in_list flag, which only strings and bytes use.
  static bool read(const FieldInfo& f, bool& out, const json::value& in, Issues& is, const PathNode* at, bool) {
    return read_bool(f, in, out, is, at);
  }
  static void write(const bool& v, json::value& out) { out = v; }
  static void set(const FieldInfo& f, bool& out, const Value& v) { out = value_to_bool(f, v); }
  // Returns false and leaves out untouched when the plain value is neither a bool nor the int 0 or
  // 1.
  static bool set_plain(bool& out, const Plain& v) {
    if (v.kind == Plain::Kind::kBool) {
      out = v.b;
    } else if (v.kind == Plain::Kind::kInt && (v.i == 0 || v.i == 1)) {
      out = v.i == 1;
    } else {
      return false;
    }
    return true;
  }
};

// One template serves each integer width; read goes through the int64 reader with the width's
// limits.
template <class I, FieldKind K>
struct IntConv : ScalarBase<I, K> {
  static bool read(const FieldInfo& f, I& out, const json::value& in, Issues& is, const PathNode* at, bool) {
    std::int64_t v = 0;
    // Passing the type's limits makes read_int reject out-of-range input, so the cast below never
    // truncates; JSON 40000 for an int16 member is reported rather than wrapped.
    if (!read_int(f, in, v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), is, at)) return false;
    out = static_cast<I>(v);
    return true;
  }
  static void write(const I& v, json::value& out) { out = static_cast<std::int64_t>(v); }
  static void set(const FieldInfo& f, I& out, const Value& v) {
    out = static_cast<I>(value_to_int(f, v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max()));
  }
  // A bool becomes 1 or 0. An int outside the type's range, or any other kind, returns false and
  // leaves out unchanged.
  static bool set_plain(I& out, const Plain& v) {
    if (v.kind == Plain::Kind::kBool) {
      out = static_cast<I>(v.b ? 1 : 0);
      return true;
    }
    if (v.kind != Plain::Kind::kInt || v.i < std::numeric_limits<I>::min() || v.i > std::numeric_limits<I>::max()) {
      return false;
    }
    out = static_cast<I>(v.i);
    return true;
  }
};
// The field kind records the width.
template <>
struct Conv<std::int64_t> : IntConv<std::int64_t, FieldKind::kInt64> {};
template <>
struct Conv<std::int32_t> : IntConv<std::int32_t, FieldKind::kInt32> {};
template <>
struct Conv<std::int16_t> : IntConv<std::int16_t, FieldKind::kInt16> {};

template <>
struct Conv<double> : ScalarBase<double, FieldKind::kDouble> {
  static bool read(const FieldInfo& f, double& out, const json::value& in, Issues& is, const PathNode* at, bool) {
    return read_double(f, in, out, is, at);
  }
  static void write(const double& v, json::value& out) { out = v; }
  static void set(const FieldInfo& f, double& out, const Value& v) { out = value_to_double(f, v); }
  // An int is widened to double, which rounds magnitudes above 2^53.
  static bool set_plain(double& out, const Plain& v) {
    if (v.kind == Plain::Kind::kDouble) {
      out = v.d;
    } else if (v.kind == Plain::Kind::kInt) {
      out = static_cast<double>(v.i);
    } else {
      return false;
    }
    return true;
  }
};

template <>
struct Conv<std::string> : ScalarBase<std::string, FieldKind::kString> {
  static bool read(const FieldInfo& f, std::string& out, const json::value& in, Issues& is, const PathNode* at,
                   bool in_list) {
    // in_list is passed on so that list items skip the length constraints.
    return read_string(f, in, out, in_list, is, at);
  }
  static void write(const std::string& v, json::value& out) { write_text(out, v); }
  static void set(const FieldInfo& f, std::string& out, const Value& v) { out = value_to_string(f, v); }
  static bool set_plain(std::string& out, const Plain& v) {
    if (v.kind != Plain::Kind::kText) return false;
    out.assign(v.text);
    return true;
  }
};

// This conversion has no set_plain, so add_field leaves ops.set_plain unset for Decimal fields.
template <>
struct Conv<Decimal> : ScalarBase<Decimal, FieldKind::kDecimal> {
  static bool read(const FieldInfo& f, Decimal& out, const json::value& in, Issues& is, const PathNode* at, bool) {
    return read_decimal(f, in, out, is, at);
  }
  // Decimal is written as text, which keeps its digits exactly.
  static void write(const Decimal& v, json::value& out) { write_text(out, v.text()); }
  static void set(const FieldInfo& f, Decimal& out, const Value& v) { out = value_to_decimal(f, v); }
};

template <>
struct Conv<DateTime> : ScalarBase<DateTime, FieldKind::kDateTime> {
  static bool read(const FieldInfo& f, DateTime& out, const json::value& in, Issues& is, const PathNode* at, bool) {
    return read_datetime(f, in, out, is, at);
  }
  // DateTime is written in its iso() text form.
  static void write(const DateTime& v, json::value& out) { write_text(out, v.iso()); }
  static void set(const FieldInfo& f, DateTime& out, const Value& v) { out = value_to_datetime(f, v); }
};

template <>
struct Conv<Date> : ScalarBase<Date, FieldKind::kDate> {
  static bool read(const FieldInfo& f, Date& out, const json::value& in, Issues& is, const PathNode* at, bool) {
    return read_date(f, in, out, is, at);
  }
  static void write(const Date& v, json::value& out) { write_text(out, v.to_string()); }
  static void set(const FieldInfo& f, Date& out, const Value& v) { out = value_to_date(f, v); }
};

template <>
struct Conv<Time> : ScalarBase<Time, FieldKind::kTime> {
  static bool read(const FieldInfo& f, Time& out, const json::value& in, Issues& is, const PathNode* at, bool) {
    return read_time(f, in, out, is, at);
  }
  static void write(const Time& v, json::value& out) { write_text(out, v.to_string()); }
  static void set(const FieldInfo& f, Time& out, const Value& v) { out = value_to_time(f, v); }
};

template <>
struct Conv<Bytes> : ScalarBase<Bytes, FieldKind::kBytes> {
  static bool read(const FieldInfo& f, Bytes& out, const json::value& in, Issues& is, const PathNode* at,
                   bool in_list) {
    return read_bytes(f, in, out, in_list, is, at);
  }
  // Bytes are written as the text of their data.
  static void write(const Bytes& v, json::value& out) { write_text(out, v.data); }
  static void set(const FieldInfo& f, Bytes& out, const Value& v) { out = value_to_bytes(f, v); }
};

template <>
struct Conv<json::value> : ScalarBase<json::value, FieldKind::kJson> {
  static bool read(const FieldInfo& f, json::value& out, const json::value& in, Issues& is, const PathNode* at,
                   bool) {
    return read_json(f, in, out, is, at);
  }
  // JSON members are copied through unchanged.
  static void write(const json::value& v, json::value& out) { out = v; }
  static void set(const FieldInfo& f, json::value& out, const Value& v) { out = value_to_json(f, v); }
};

/// Writes `v` passing the dump options on where the conversion takes them
/// (models, and lists and optionals of them).
template <class T>
void write_value(const T& v, json::value& out, const DumpOptions& options) {
  // Passes the options only where Conv<T>::write accepts a third argument, which is the case for
  // models, optionals and vectors; the scalar writes take two arguments.
  if constexpr (requires { Conv<T>::write(v, out, options); }) {
    Conv<T>::write(v, out, options);
  } else {
    Conv<T>::write(v, out);
  }
}

// Takes the kind and kModel of the wrapped type, so an optional int32 is a kInt32 field; add_field
// records optionality separately in is_optional.
template <class T>
struct Conv<std::optional<T>> {
  static constexpr FieldKind kKind = Conv<T>::kKind;
  static constexpr bool kModel = Conv<T>::kModel;
  static bool read(const FieldInfo& f, std::optional<T>& out, const json::value& in, Issues& is, const PathNode* at,
                   bool in_list) {
    // JSON null empties the optional; any other value must pass the inner read.
    if (in.is_null()) {
      out.reset();
      return true;
    }
    // The value is read into a temporary, so a failed read leaves out as it was; T must be
    // default-constructible.
    T v{};
    if (!Conv<T>::read(f, v, in, is, at, in_list)) return false;
    out = std::move(v);
    return true;
  }
  static void write(const std::optional<T>& v, json::value& out, const DumpOptions& options = {}) {
    if (v) {
      write_value(*v, out, options);
    } else {
      out = nullptr;
    }
  }
  // An empty optional gives a default-constructed Value.
  static Value get(const std::optional<T>& v) { return v ? Conv<T>::get(*v) : Value(); }
  static void set(const FieldInfo& f, std::optional<T>& out, const Value& v) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T inner{};
    Conv<T>::set(f, inner, v);
    out = std::move(inner);
  }
  // Present only when the inner type has set_plain; a plain null empties the optional.
  static bool set_plain(std::optional<T>& out, const Plain& v)
    requires requires(T& t, const Plain& p) { Conv<T>::set_plain(t, p); }
  {
    if (v.kind == Plain::Kind::kNull) {
      out.reset();
      return true;
    }
    // When the optional already holds a value, that value is updated in place, and a rejected
    // update leaves the old value.
    if (out) return Conv<T>::set_plain(*out, v);
    T inner{};
    if (!Conv<T>::set_plain(inner, v)) return false;
    out = std::move(inner);
    return true;
  }
};

template <class T>
struct Conv<std::vector<T>> {
  static constexpr FieldKind kKind = FieldKind::kList;
  static constexpr bool kModel = Conv<T>::kModel;
  static bool read(const FieldInfo& f, std::vector<T>& out, const json::value& in, Issues& is, const PathNode* at,
                   bool) {
    // read_list reports a non-array input and returns nullptr.
    const json::array* arr = read_list(f, in, is, at);
    if (!arr) return false;
    out.clear();
    out.reserve(arr->size());
    bool ok = true;
    std::int64_t i = 0;
    for (const json::value& item : *arr) {
      // Each item's issues are reported under a path node with its index, chained to at; the node
      // is a local that lives only while that item is read.
      PathNode node{at, {}, i++, true};
      T v{};
      // A failed item is skipped, but the loop continues so that every bad item is reported. For
      // [1, "x", 3] into a vector of ints, one issue is reported at index 1, out holds 1 and 3,
      // and the length check is skipped.
      if (Conv<T>::read(f, v, item, is, &node, true)) {
        out.push_back(std::move(v));
      } else {
        ok = false;
      }
    }
    // The length is checked only when every item was read.
    return ok && check_list_length(f, out.size(), in, is, at);
  }
  static void write(const std::vector<T>& v, json::value& out, const DumpOptions& options = {}) {
    json::array& arr = out.emplace_array();
    arr.reserve(v.size());
    for (const T& item : v) {
      // Each slot is appended as null and then written in place through arr.back().
      arr.emplace_back(nullptr);
      write_value(item, arr.back(), options);
    }
  }
  // The list is stored in a Value as JSON, written with default dump options.
  static Value get(const std::vector<T>& v) {
    json::value out;
    write(v, out);
    return Value(std::move(out));
  }
  // Turns the Value into JSON and runs the full read with fresh Issues and no path.
  // raise_if_failed throws ValidationError on any issue, so out is replaced only on success.
  static void set(const FieldInfo& f, std::vector<T>& out, const Value& v) {
    ValidateOptions options;
    Issues is(options);
    std::vector<T> tmp;
    read(f, tmp, value_to_json(f, v), is, nullptr, false);
    raise_if_failed(f, is);
    out = std::move(tmp);
  }
};

template <Model M>
struct Conv<M> {
  static constexpr FieldKind kKind = FieldKind::kModel;
  static constexpr bool kModel = true;
  // The FieldInfo is unused; the nested model's own meta drives the read.
  static bool read(const FieldInfo&, M& out, const json::value& in, Issues& is, const PathNode* at, bool) {
    return read_model(M::korvantis_meta(), &out, in, is, at);
  }
  static void write(const M& v, json::value& out, const DumpOptions& options = {}) {
    // Nested models are dumped with the caller's options.
    out = dump_object(M::korvantis_meta(), &v, options);
  }
  // get dumps with default options.
  static Value get(const M& v) { return Value(json::value(dump_object(M::korvantis_meta(), &v, {}))); }
  // Same all-or-nothing pattern as the vector set; M must be default-constructible.
  static void set(const FieldInfo& f, M& out, const Value& v) {
    ValidateOptions options;
    Issues is(options);
    M tmp{};
    read(f, tmp, value_to_json(f, v), is, nullptr, false);
    raise_if_failed(f, is);
    out = std::move(tmp);
  }
};

template <class T>
constexpr FieldKind element_kind() {
  using U = typename Unwrap<T>::Type;
  // For a vector (after Unwrap), the kind of its item after Unwrap; otherwise the kind of the type
  // after Unwrap.
  if constexpr (IsVector<U>::value) {
    return Conv<typename Unwrap<typename IsVector<U>::Item>::Type>::kKind;
  } else {
    return Conv<U>::kKind;
  }
}

// Returns a function that yields the nested meta rather than the meta itself, so add_field never
// calls another model's korvantis_meta while a meta is being built. The captureless lambda
// converts to the function pointer. Vectors recurse to their item, and non-model types give
// nullptr.
template <class T>
const ModelMeta* (*nested_meta())() {
  using U = typename Unwrap<T>::Type;
  if constexpr (IsVector<U>::value) {
    return nested_meta<typename IsVector<U>::Item>();
  } else if constexpr (Model<U>) {
    return [] { return &U::korvantis_meta(); };
  } else {
    return nullptr;
  }
}

// ---- member access --------------------------------------------------------

template <class P>
struct MemberOf;
// Splits a pointer-to-member type into its class and member type.
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <auto Member>
bool validate_member(const FieldInfo& f, void* obj, const json::value& in, Issues& is, const PathNode* at) {
  using C = typename MemberOf<decltype(Member)>::Class;
  using M = typename MemberOf<decltype(Member)>::Type;
  C& self = *static_cast<C*>(obj);
  M& m = self.*Member;
  // A failed read skips the validator and leaves the field unmarked.
  if (!Conv<M>::read(f, m, in, is, at, false)) return false;
  if (f.validator) {
    void* inner = nullptr;
    // The validator receives the value inside an optional and does not run when the optional is
    // empty.
    if constexpr (IsOptional<M>::value) {
      if (m) inner = &*m;
    } else {
      inner = &m;
    }
    if (inner && !run_validator(f, inner, in, is, at)) return false;
  }
  // The field is marked only after both the read and the validator succeed.
  self.korvantis_fields_set_.set(f.index);
  return true;
}

template <auto Member>
void write_member(const void* obj, json::value& out, const DumpOptions& options) {
  using C = typename MemberOf<decltype(Member)>::Class;
  write_value(static_cast<const C*>(obj)->*Member, out, options);
}

template <auto Member>
Value get_member(const void* obj) {
  using C = typename MemberOf<decltype(Member)>::Class;
  using M = typename MemberOf<decltype(Member)>::Type;
  return Conv<M>::get(static_cast<const C*>(obj)->*Member);
}

// Does not mark the field; FieldInfo::set does that after calling this.
template <auto Member>
void set_member(const FieldInfo& f, void* obj, const Value& v) {
  using C = typename MemberOf<decltype(Member)>::Class;
  using M = typename MemberOf<decltype(Member)>::Type;
  Conv<M>::set(f, static_cast<C*>(obj)->*Member, v);
}

// Returns whether the plain value was accepted; it does not mark the field either.
template <auto Member>
bool set_plain_member(void* obj, const Plain& v) {
  using C = typename MemberOf<decltype(Member)>::Class;
  using M = typename MemberOf<decltype(Member)>::Type;
  return Conv<M>::set_plain(static_cast<C*>(obj)->*Member, v);
}

template <auto Member, class Spec>
void add_field(ModelMeta& meta, const char* name, Spec spec) {
  using M = typename MemberOf<decltype(Member)>::Type;
  using Inner = typename Unwrap<M>::Type;
  FieldInfo info = std::move(spec.info_);
  info.name = name;
  info.kind = Conv<M>::kKind;
  info.element_kind = element_kind<M>();
  info.is_optional = IsOptional<M>::value;
  info.nested = nested_meta<M>();
  const bool has_default = spec.initial_.has_value() || static_cast<bool>(spec.factory_);
  // A field is required when the spec says so, or when it is neither optional nor given an initial
  // value or factory. For example, a plain int32 with no default is required, while an optional
  // int32 with no default is not.
  info.required = spec.required_ || (!info.is_optional && !has_default);
  // The initial value is turned into a Value once, at registration, while the factory is wrapped
  // so that each call converts a fresh result.
  if (spec.initial_) info.default_value = Conv<M>::get(*spec.initial_);
  if (spec.factory_) {
    info.default_factory = [factory = spec.factory_] { return Conv<M>::get(factory()); };
  }
  if (spec.validator_) {
    // The validator receives the Unwrap<M> type behind a void pointer; validate_member supplies
    // that address, so the two types must agree.
    info.validator = [check = std::move(spec.validator_)](void* inner) { check(*static_cast<Inner*>(inner)); };
  }
  // These addresses are the only path from the type-erased code to this member's typed functions.
  info.ops.validate = &validate_member<Member>;
  info.ops.write_json = &write_member<Member>;
  info.ops.get = &get_member<Member>;
  info.ops.set = &set_member<Member>;
  // set_plain is registered only when the conversion has one; the Decimal, DateTime, Date, Time,
  // Bytes, JSON, vector and model conversions do not.
  if constexpr (requires(M& m, const Plain& v) { Conv<M>::set_plain(m, v); }) {
    info.ops.set_plain = &set_plain_member<Member>;
  }
  finish_field(meta, info, spec.column_given_, spec.nullable_);
}

// Models without KORVANTIS_TABLE give nullopt.
template <class T>
std::optional<TableInfo> table_of() {
  if constexpr (requires { T::korvantis_table(); }) {
    return T::korvantis_table();
  } else {
    return std::nullopt;
  }
}

template <class T, class Fill>
const ModelMeta& meta_holder(const char* name, Fill fill) {
  // One Holder is built per model type on the first call, and C++ static initialisation makes that
  // construction thread-safe. fill runs inside the constructor, so no caller sees a partly filled
  // meta, and the name passed on later calls is ignored.
  struct Holder {
    ModelMeta meta;
    Holder(const char* n, Fill& f) : meta(n, table_of<T>()) {
      // Gives the type-erased code a way to reach a model's korvantis_fields_set_ member through a
      // void pointer.
      meta.fields_set = [](void* obj) -> FieldSet& { return static_cast<T*>(obj)->korvantis_fields_set_; };
      f(meta);
    }
  };
  static Holder holder(name, fill);
  return holder.meta;
}

template <class T>
T initial_of(const std::optional<T>& initial) {
  // Without an initial value in the spec, the member starts value-initialised.
  return initial ? *initial : T{};
}

}  // namespace korvantis::model::detail

// ---- declaration macros ---------------------------------------------------

#define KORVANTIS_DETAIL_PARENS ()
// Nests four levels of four-fold expansion, so the arguments are rescanned many times. Each rescan
// lets FOR_EACH advance by one field, which bounds how many fields one model can declare.
#define KORVANTIS_DETAIL_EXPAND(...) \
  KORVANTIS_DETAIL_EXPAND4(KORVANTIS_DETAIL_EXPAND4(KORVANTIS_DETAIL_EXPAND4(KORVANTIS_DETAIL_EXPAND4(__VA_ARGS__))))
#define KORVANTIS_DETAIL_EXPAND4(...) \
  KORVANTIS_DETAIL_EXPAND3(KORVANTIS_DETAIL_EXPAND3(KORVANTIS_DETAIL_EXPAND3(KORVANTIS_DETAIL_EXPAND3(__VA_ARGS__))))
#define KORVANTIS_DETAIL_EXPAND3(...) \
  KORVANTIS_DETAIL_EXPAND2(KORVANTIS_DETAIL_EXPAND2(KORVANTIS_DETAIL_EXPAND2(KORVANTIS_DETAIL_EXPAND2(__VA_ARGS__))))
#define KORVANTIS_DETAIL_EXPAND2(...) \
  KORVANTIS_DETAIL_EXPAND1(KORVANTIS_DETAIL_EXPAND1(KORVANTIS_DETAIL_EXPAND1(KORVANTIS_DETAIL_EXPAND1(__VA_ARGS__))))
#define KORVANTIS_DETAIL_EXPAND1(...) __VA_ARGS__
// __VA_OPT__ makes an empty field list expand to nothing.
#define KORVANTIS_DETAIL_FOR_EACH(macro, ...) \
  __VA_OPT__(KORVANTIS_DETAIL_EXPAND(KORVANTIS_DETAIL_FOR_EACH_HELPER(macro, __VA_ARGS__)))
// Applies macro to the first field, then emits FOR_EACH_AGAIN followed by PARENS. The pair forms a
// call only on the next rescan, which avoids the preprocessor's ban on a macro expanding itself.
#define KORVANTIS_DETAIL_FOR_EACH_HELPER(macro, a1, ...) \
  macro(a1) __VA_OPT__(KORVANTIS_DETAIL_FOR_EACH_AGAIN KORVANTIS_DETAIL_PARENS(macro, __VA_ARGS__))
#define KORVANTIS_DETAIL_FOR_EACH_AGAIN() KORVANTIS_DETAIL_FOR_EACH_HELPER

// Each field is a parenthesised tuple (type, name, extra...), and writing MEMBER_I before it turns
// the tuple into the macro's arguments.
#define KORVANTIS_DETAIL_MEMBER(field) KORVANTIS_DETAIL_MEMBER_I field
// The extra tokens are pasted after `spec`, so they must form member calls on FieldSpec. The
// initial value is computed once into a function static, and every new object copies it into the
// member.
#define KORVANTIS_DETAIL_MEMBER_I(type, name, ...)                                      \
  static ::korvantis::model::FieldSpec<type> korvantis_spec_##name() {                 \
    ::korvantis::model::FieldSpec<type> spec{};                                         \
    __VA_OPT__(spec __VA_ARGS__;)                                                       \
    return spec;                                                                        \
  }                                                                                     \
  static type korvantis_initial_##name() {                                             \
    static const ::std::optional<type> initial = korvantis_spec_##name().initial();    \
    return ::korvantis::model::detail::initial_of<type>(initial);                       \
  }                                                                                     \
  type name = korvantis_initial_##name();

#define KORVANTIS_DETAIL_ADD(field) KORVANTIS_DETAIL_ADD_I field
// Registers the member pointer, the stringised name and a fresh spec for each field, in
// declaration order.
#define KORVANTIS_DETAIL_ADD_I(type, name, ...) \
  ::korvantis::model::detail::add_field<&KorvantisSelf::name>(meta, #name, korvantis_spec_##name());

#define KORVANTIS_DETAIL_VISIT(field) KORVANTIS_DETAIL_VISIT_I field
// Calls f with each field's name and member, in declaration order.
#define KORVANTIS_DETAIL_VISIT_I(type, name, ...) f(#name, this->name);

/// Declares the fields of a model inside its struct body; see model.hpp.
#define KORVANTIS_MODEL(Name, ...)                                                                  \
  using KorvantisSelf = Name;                                                                       \
  KORVANTIS_DETAIL_FOR_EACH(KORVANTIS_DETAIL_MEMBER, __VA_ARGS__)                                   \
  ::korvantis::model::FieldSet korvantis_fields_set_{};                                             \
  static const ::korvantis::model::ModelMeta& korvantis_meta() {                                    \
    static const ::korvantis::model::ModelMeta& meta_ref =                                          \
        ::korvantis::model::detail::meta_holder<Name>(#Name, [](::korvantis::model::ModelMeta& meta) { \
          KORVANTIS_DETAIL_FOR_EACH(KORVANTIS_DETAIL_ADD, __VA_ARGS__)                              \
        });                                                                                         \
    return meta_ref;                                                                                \
  }                                                                                                 \
  template <class F>                                                                                \
  void korvantis_visit(F& f) {                                                                      \
    KORVANTIS_DETAIL_FOR_EACH(KORVANTIS_DETAIL_VISIT, __VA_ARGS__)                                  \
  }                                                                                                 \
  template <class F>                                                                                \
  void korvantis_visit(F& f) const {                                                                \
    KORVANTIS_DETAIL_FOR_EACH(KORVANTIS_DETAIL_VISIT, __VA_ARGS__)                                  \
  }

/// Declares the table options of a table model inside its struct body:
/// KORVANTIS_TABLE(.name = "auth_user", .schema = "auth", .comment = "...", .registry = "Auth")
#define KORVANTIS_TABLE(...)                                           \
  static ::korvantis::model::TableInfo korvantis_table() {             \
    return ::korvantis::model::TableInfo{__VA_ARGS__};                 \
  }
