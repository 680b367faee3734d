#pragma once

#include <memory>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/model/field.hpp>
#include <korvantis/model/value.hpp>
#include <korvantis/modules/class_info.hpp>
#include <korvantis/sql/statement.hpp>
#include <korvantis_core/schemas/query_schema.hpp>
#include <korvantis_core/tools/attribute_typing.hpp>

namespace korvantis_core {

/// Compiles the JSON query language over a table model: condition trees into
/// where expressions, field selections, orderings, and result rows into
/// records. Field names reach SQL only through the model's metadata; values
/// are always bound parameters. Stateless; thread-safe.
class QueryBuilder {
 public:
  using ModelMeta = korvantis::model::ModelMeta;
  using Expr = korvantis::sql::Expr;
  using ColumnRef = korvantis::sql::ColumnRef;

  /// The expression of a node (an empty expression restricts nothing). Throws
  /// korvantis::ValueError with the query language's English messages:
  /// "Unknown condition type: {type}", "Field '{field}' not found in model
  /// {model}", "IN operator requires a list value", "NOT_IN operator requires
  /// a list value", "Unsupported operator: {op}", "Unknown logic operation: {type}".
  static Expr build_where(const Condition& condition, const ModelMeta& model_class);
  /// A group as the root (a QueryRequest is one).
  static Expr build_where(const QueryLogicOperation& condition, const ModelMeta& model_class);
  static Expr _build_simple_condition(const QuerySimpleCondition& condition, const ModelMeta& model_class);
  static Expr _build_logic_operation(const QueryLogicOperation& operation, const ModelMeta& model_class);

  /// The columns named by `query.fields`, in order, repetitions kept; names
  /// the model lacks are left out. `query.fields` must be present.
  static std::vector<ColumnRef> build_fields(const QueryRequest& query, const ModelMeta& model_class);
  /// One term per `query.orderby` entry, "desc" in any letter case descending.
  /// `query.orderby` must be present. A field the model lacks throws
  /// korvantis::ValueError "Field '{field}' not found in model {model}".
  static std::vector<korvantis::sql::OrderBy> build_order_by(const QueryRequest& query,
                                                             const ModelMeta& model_class);

  /// Records of rows that hold the selected columns, by position. Keys are the
  /// column names; fields the record class (`response_class`, else
  /// `model_class`) declares BigInteger become decimal text; date-times read
  /// "YYYY-MM-DD HH:MM:SS".
  /// The records are made on `storage`.
  static json::array build_result(const std::vector<ColumnRef>& selected_fields,
                                  const std::vector<std::vector<korvantis::model::Value>>& results,
                                  const ModelMeta& model_class, const ModelMeta* response_class = nullptr,
                                  const json::storage_ptr& storage = {});
  /// Records of whole rows: objects of `model_class`, read by the record
  /// class's field names (names the table model lacks are left out).
  static json::array build_result(const std::vector<const void*>& results, const ModelMeta& model_class,
                                  const ModelMeta* response_class = nullptr, const json::storage_ptr& storage = {});
  template <class T>
  static json::array build_result(const std::vector<std::shared_ptr<T>>& results,
                                  const ModelMeta* response_class = nullptr) {
    std::vector<const void*> rows;
    rows.reserve(results.size());
    for (const auto& r : results) rows.push_back(r.get());
    return build_result(rows, T::korvantis_meta(), response_class);
  }

  /// One object as a record of its own class (the same rules as build_result):
  /// what replies show of a model returned by the data service.
  static json::object build_record(const ModelMeta& record_class, const void* object);
  template <class T>
  static json::object build_record(const T& object) {
    return build_record(T::korvantis_meta(), &object);
  }

  /// A value as it goes into a record: date-time "YYYY-MM-DD HH:MM:SS", date
  /// "YYYY-MM-DD", time of day "HH:MM:SS[.ffffff]", anything else its JSON form.
  static json::value _format_datetime(const korvantis::model::Value& value);
};

KORVANTIS_DECLARE_CLASS(QueryBuilder);

/// Registers the module; idempotent.
void load_filter_compiler();

}  // namespace korvantis_core
