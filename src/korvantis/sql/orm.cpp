/*
 * Maps model metadata to SQL tables, and model values to bound database values and back.
 * build_table turns a model's fields into columns. table_of caches one table per model in a
 * process-wide map, with per-thread slots that skip the lock while the model's schema generation
 * is unchanged. to_datum and from_datum convert values according to the column's type kind, and
 * json_to_datum does the same for JSON. Registries, one per engine name and kept for the whole
 * process, collect model accessors whose tables make up their metadata.
 */
#include <korvantis/sql/orm.hpp>

#include <array>
#include <cstdint>
#include <map>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/core.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/sql/errors.hpp>

namespace korvantis::sql {
namespace {

// Each model column kind maps to its namesake; a value outside the listed cases falls back to
// Text.
TypeKind type_kind(model::ColumnKind kind) {
  using K = model::ColumnKind;
  switch (kind) {
    case K::kBigInteger: return TypeKind::kBigInteger;
    case K::kInteger: return TypeKind::kInteger;
    case K::kSmallInteger: return TypeKind::kSmallInteger;
    case K::kBoolean: return TypeKind::kBoolean;
    case K::kString: return TypeKind::kString;
    case K::kText: return TypeKind::kText;
    case K::kDouble: return TypeKind::kDouble;
    case K::kFloat: return TypeKind::kFloat;
    case K::kNumeric: return TypeKind::kNumeric;
    case K::kDateTime: return TypeKind::kDateTime;
    case K::kDate: return TypeKind::kDate;
    case K::kTime: return TypeKind::kTime;
    case K::kLargeBinary: return TypeKind::kLargeBinary;
    case K::kJson: return TypeKind::kJson;
  }
  return TypeKind::kText;
}

bool integer_type(TypeKind k) {
  return k == TypeKind::kBigInteger || k == TypeKind::kInteger || k == TypeKind::kSmallInteger;
}

// Splits the text at every dot. Two parts read table.column and three read schema.table.column;
// for example, "sales.orders.id" gives schema sales, table orders and column id. Any other count,
// or an empty part such as in "orders.", throws.
ForeignKey parse_foreign_key(const model::FieldInfo& f, const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    // On the last part dot is npos, so the length is huge and substr takes the rest of the text.
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (const auto& p : parts) {
    if (p.empty() || parts.size() < 2 || parts.size() > 3) {
      throw ValueError(fmt::format("field {}: foreign key must read table.column or schema.table.column", f.name));
    }
  }
  ForeignKey fk;
  fk.column = parts.back();
  fk.table = parts[parts.size() - 2];
  if (parts.size() == 3) fk.schema = parts[0];
  return fk;
}

TablePtr build_table(const model::ModelMeta& meta) {
  const model::TableInfo* info = meta.table();
  if (!info) throw InvalidRequestError("Model " + meta.name() + " is not a table model");
  std::vector<Column> columns;
  std::size_t keys = 0;
  // Keys are counted first so that autoincrement can be limited to a table with exactly one key
  // column.
  for (const auto& f : meta.fields()) keys += f.column.primary_key ? 1 : 0;
  for (const auto& f : meta.fields()) {
    Column c;
    c.name = f.name;
    c.type = ColumnType{type_kind(f.column.type.kind), f.column.type.length, f.column.type.precision,
                        f.column.type.scale};
    c.primary_key = f.column.primary_key;
    // A primary key column is never nullable, whatever the field says.
    c.nullable = f.column.nullable && !f.column.primary_key;
    c.unique = f.column.unique;
    c.index = f.column.index;
    c.comment = f.column.comment;
    c.server_default = f.column.server_default;
    if (f.column.foreign_key) c.foreign_key = parse_foreign_key(f, *f.column.foreign_key);
    // A lone integer key with no default of its own is numbered by the database.
    c.autoincrement = c.primary_key && keys == 1 && integer_type(c.type.kind) && !f.default_factory &&
                      !f.default_value && !c.foreign_key;
    columns.push_back(std::move(c));
  }
  return std::make_shared<Table>(info->name, std::move(columns), meta.schema(), info->comment);
}

// Zero-pads to two digits: 7 gives "07".
std::string two(int v) { return fmt::format("{:02d}", v); }

// A value with no offset gets no suffix.
std::string offset_suffix(std::optional<int> offset) {
  return offset ? model::format_utc_offset(*offset) : std::string();
}

}  // namespace

TablePtr table_of(const model::ModelMeta& meta) {
  // Per thread, the tables last handed out with the model's schema generation
  // at the time: while it holds, the table's schema is the model's.
  struct Recent {
    const model::ModelMeta* meta = nullptr;
    std::uint64_t generation = 0;
    TablePtr table;
  };
  thread_local std::array<Recent, 8> recent;
  // The slot comes from the model's address shifted right by 4, modulo 8. Two models that land in
  // the same slot evict each other and fall back to the locked path.
  auto& slot = recent[(reinterpret_cast<std::uintptr_t>(&meta) >> 4) % recent.size()];
  if (slot.meta == &meta && slot.generation == meta.schema_generation()) return slot.table;

  static std::mutex mutex;
  static std::map<const model::ModelMeta*, TablePtr> tables;
  TablePtr table;
  {
    std::lock_guard lock(mutex);
    auto it = tables.find(&meta);
    if (it != tables.end()) table = it->second;
  }
  // The table is built outside the lock. If another thread inserted one first, emplace keeps that
  // one and this build is dropped, so every caller shares one table per model.
  if (!table) {
    table = build_table(meta);
    std::lock_guard lock(mutex);
    table = tables.emplace(&meta, table).first->second;
  }
  // Synced under the lock so that a thread holding an older schema cannot
  // write it over a newer one.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex);
    generation = meta.schema_generation();
    auto schema = meta.schema();
    if (table->schema() != schema) table->set_schema(std::move(schema));
  }
  // The slot records the generation read under the lock; a later schema change makes the two
  // differ, and the next call syncs again.
  slot = Recent{&meta, generation, table};
  return table;
}

ColumnRef column_of(const model::ModelMeta& meta, std::string_view field) {
  return ColumnRef::of(table_of(meta), field);
}

// Converts by stored alternative and target kind. A bool becomes 1 or 0 for integer columns, and
// an integer becomes a bool (non-zero is true) or a double for those kinds. A Decimal becomes a
// double for float columns and its text otherwise, and dates and times become text.
Datum to_datum(const model::Value& value, TypeKind type) {
  return std::visit(
      [type](const auto& v) -> Datum {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::monostate{};
        } else if constexpr (std::is_same_v<T, bool>) {
          if (integer_type(type)) return std::int64_t{v ? 1 : 0};
          return v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (type == TypeKind::kBoolean) return v != 0;
          if (type == TypeKind::kDouble || type == TypeKind::kFloat) return static_cast<double>(v);
          return v;
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, model::Decimal>) {
          if (type == TypeKind::kDouble || type == TypeKind::kFloat) return v.to_double();
          return v.text();
        } else if constexpr (std::is_same_v<T, model::DateTime>) {
          auto d = v.date();
          auto t = v.time();
          return fmt::format("{:04d}-{}-{} {}:{}:{}.{:06d}{}", d.year, two(d.month), two(d.day), two(t.hour),
                             two(t.minute), two(t.second), t.microsecond, offset_suffix(v.utc_offset()));
        } else if constexpr (std::is_same_v<T, model::Date>) {
          return v.to_string();
        } else if constexpr (std::is_same_v<T, model::Time>) {
          // Hours, minutes and seconds are padded to two digits and microseconds to six, followed
          // by any offset: 9:05:07 with 42 µs gives "09:05:07.000042".
          return fmt::format("{}:{}:{}.{:06d}{}", two(v.hour), two(v.minute), two(v.second), v.microsecond,
                             offset_suffix(v.utc_offset));
        } else if constexpr (std::is_same_v<T, model::Bytes>) {
          return Blob(v.data.begin(), v.data.end());
        } else {
          // Any remaining alternative is written as JSON text.
          return boost::json::serialize(v);
        }
      },
      value.storage());
}

// Strings are parsed by target kind. Booleans accept t, true or 1 and f, false or 0. Integers and
// floats are taken only when the whole string parses, so "12" gives 12 while "12x" stays a string.
// An out-of-range number throws inside the try, is caught, and falls through to the string result.
model::Value from_datum(const Datum& value, TypeKind type) {
  return std::visit(
      [type](const auto& v) -> model::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return model::Value();
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (type == TypeKind::kBoolean) {
            if (v == "t" || v == "true" || v == "1") return model::Value(true);
            if (v == "f" || v == "false" || v == "0") return model::Value(false);
          }
          if (integer_type(type)) {
            try {
              std::size_t used = 0;
              long long n = std::stoll(v, &used);
              if (used == v.size()) return model::Value(static_cast<std::int64_t>(n));
            } catch (const std::exception&) {
            }
          }
          if (type == TypeKind::kDouble || type == TypeKind::kFloat) {
            try {
              std::size_t used = 0;
              double d = std::stod(v, &used);
              if (used == v.size()) return model::Value(d);
            } catch (const std::exception&) {
            }
          }
          // Numeric text that Decimal rejects is returned as a plain string.
          if (type == TypeKind::kNumeric && model::Decimal::is_valid(v)) return model::Value(model::Decimal(v));
          return model::Value(v);
        } else if constexpr (std::is_same_v<T, Blob>) {
          return model::Value(model::Bytes{std::string(v.begin(), v.end())});
        } else if constexpr (std::is_same_v<T, double>) {
          // A double read for a Numeric column becomes a Decimal.
          if (type == TypeKind::kNumeric) return model::Value(model::Decimal::from_double(v));
          return model::Value(v);
        } else {
          // The remaining alternatives keep their value unchanged.
          return model::Value(v);
        }
      },
      value);
}

Datum json_to_datum(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return std::monostate{};
    case boost::json::kind::bool_: return value.get_bool();
    case boost::json::kind::int64: return value.get_int64();
    case boost::json::kind::uint64: {
      auto u = value.get_uint64();
      // An unsigned value above the int64 maximum is kept as decimal text: 9223372036854775808
      // becomes "9223372036854775808".
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      return std::to_string(u);
    }
    case boost::json::kind::double_: return value.get_double();
    case boost::json::kind::string: return std::string(value.get_string());
    // Objects and arrays are bound as their serialized JSON text.
    default: return boost::json::serialize(value);
  }
}

// ---- Registry ----------------------------------------------------------------

namespace {
// Every registry of the process lives here. They are held through unique_ptr and never removed, so
// references returned by Registry::of stay valid as the vector grows.
struct Registries {
  std::mutex mutex;
  std::vector<std::unique_ptr<Registry>> all;
};
Registries& registries() {
  static Registries instance;
  return instance;
}
}  // namespace

Registry::Registry(std::string engine_name) : engine_name_(std::move(engine_name)) {}

// A linear search by engine name; the first request for a name creates its registry.
Registry& Registry::of(std::string_view engine_name) noexcept {
  auto& r = registries();
  std::lock_guard lock(r.mutex);
  for (auto& reg : r.all) {
    if (reg->engine_name() == engine_name) return *reg;
  }
  r.all.push_back(std::make_unique<Registry>(std::string(engine_name)));
  return *r.all.back();
}

std::vector<Registry*> Registry::all() {
  auto& r = registries();
  std::lock_guard lock(r.mutex);
  std::vector<Registry*> out;
  for (auto& reg : r.all) out.push_back(reg.get());
  return out;
}

// The accessor function is stored, not the model it returns. Adding the same function again is
// ignored, and models keep the order in which they were first added.
void Registry::add(const model::ModelMeta& (*meta)()) noexcept {
  std::lock_guard lock(mutex_);
  for (auto* m : joined_) {
    if (m == meta) return;
  }
  joined_.push_back(meta);
}

// The list is copied under the lock and the accessors are called after it is released, so an
// accessor runs without the registry's lock held.
std::vector<const model::ModelMeta*> Registry::models() const {
  std::vector<const model::ModelMeta& (*)()> joined;
  {
    std::lock_guard lock(mutex_);
    joined = joined_;
  }
  std::vector<const model::ModelMeta*> out;
  for (auto* m : joined) out.push_back(&m());
  return out;
}

// A new MetaData is built on each call, but its tables come from table_of, so they are the same
// table objects other callers get.
MetaData Registry::metadata() const {
  MetaData m;
  for (const auto* meta : models()) m.add(table_of(*meta));
  return m;
}

KORVANTIS_DEFINE_CLASS(Registry, "korvantis.sql")

}  // namespace korvantis::sql
