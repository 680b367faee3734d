#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include <korvantis/model/field.hpp>
#include <korvantis/model/value.hpp>
#include <korvantis/modules/class_info.hpp>
#include <korvantis/sql/schema.hpp>
#include <korvantis/sql/statement.hpp>

namespace korvantis::sql {

/// The table of table model `meta`: one column per field, named as the field,
/// built once per model and shared. Its schema follows the model's current
/// schema (ModelMeta::set_schema) at each call. Throws InvalidRequestError for
/// a model without table options, ValueError for a bad foreign-key text.
TablePtr table_of(const model::ModelMeta& meta);

/// The column of field `field`; throws InvalidRequestError when the model has none.
ColumnRef column_of(const model::ModelMeta& meta, std::string_view field);

/// A field value in the form the driver binds for a column of `type`: dates as
/// ISO text ("2024-01-02 03:04:05.000000"), decimals as text, JSON serialised,
/// booleans as booleans.
Datum to_datum(const model::Value& value, TypeKind type);
/// A driver value read from a column of `type` as a model value (dates stay
/// text for the field to parse; "t"/"f" become booleans).
model::Value from_datum(const Datum& value, TypeKind type);
/// A JSON value bound as it is: null, bool, integers, doubles, text; arrays and
/// objects as their JSON text.
Datum json_to_datum(const boost::json::value& value);

/// A group of table models that live in one database entry (`engine_name`).
/// Models join it during static initialisation without throwing: a model's
/// metadata is first built when models() or metadata() is called, so a faulty
/// declaration fails there. Thread-safe.
class Registry {
 public:
  explicit Registry(std::string engine_name);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// The process-wide registry of that engine name, created on first use.
  static Registry& of(std::string_view engine_name) noexcept;
  /// The registries made by of(), in creation order.
  static std::vector<Registry*> all();

  const std::string& engine_name() const noexcept { return engine_name_; }
  /// Joins the model whose metadata `meta` returns; never throws. Joining
  /// twice keeps one entry.
  void add(const model::ModelMeta& (*meta)()) noexcept;
  /// The joined models in joining order; throws the first failure of a join.
  std::vector<const model::ModelMeta*> models() const;
  /// The table metadata of the joined models, keyed by each table's current key.
  MetaData metadata() const;

 private:
  std::string engine_name_;
  mutable std::mutex mutex_;
  std::vector<const model::ModelMeta& (*)()> joined_;
};

/// The class entry of registries, through which a program finds the
/// registries that modules bind.
KORVANTIS_DECLARE_CLASS(Registry);

namespace detail {
template <class T>
const model::ModelMeta& meta_of() {
  return T::korvantis_meta();
}
/// Joins T to the registry named by its table options at static initialisation.
template <class T>
struct JoinRegistry {
  JoinRegistry() noexcept { Registry::of(T::korvantis_table().registry).add(&meta_of<T>); }
};
}  // namespace detail

}  // namespace korvantis::sql

/// Joins table model `Type` to the registry of its table options' `registry`
/// (engine name). Write it once at namespace scope in the model's .cpp file.
#define KORVANTIS_REGISTER_TABLE(Type) \
  static const ::korvantis::sql::detail::JoinRegistry<Type> korvantis_join_##Type {}
