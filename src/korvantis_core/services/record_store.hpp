#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/task.hpp>
#include <korvantis/base/yield.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/modules/class_info.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis/sql/statement.hpp>
#include <korvantis_core/exception/error_types.hpp>
#include <korvantis_core/schemas/query_schema.hpp>
#include <korvantis_core/tools/filter_compiler.hpp>

namespace korvantis_core {

/// Options of DataService::create and update.
using korvantis::Task;

struct SaveOptions {
  bool auto_commit = true;  ///< commit, then refresh the row
};

/// Options of DataService::delete_.
struct DeleteOptions {
  bool auto_commit = true;
};

/// What `query` answers: the records, or one page of them with the total.
using QueryResult = std::variant<json::array, Paging>;

/// The records as a JSON array, or the page's JSON form.
json::value to_json(const QueryResult& result);
json::value to_json(QueryResult&& result);

/// What `query_first` answers: nothing, a whole row, or the values of the
/// selected columns.
template <class EntityDB>
using FirstRow = std::variant<std::monostate, std::shared_ptr<EntityDB>, std::vector<korvantis::model::Value>>;

/// Create, read, update, delete and query for every table model, by primary
/// key or by a QueryRequest, inside the caller's asynchronous session.
///
/// Model classes are template arguments: `EntityDB` a table model, `EntityResponse`
/// a model the row is converted into (void: none), inputs a model (its set
/// fields) or a json::object (all its keys). `db_` operations stage work and
/// never commit; the others commit when `auto_commit` is on (the default) and
/// raise DataNotFoundException for a missing row. Failures of validation, the
/// session or the database reach the caller unchanged; nothing is rolled back.
/// Stateless; the session is used by one coroutine at a time and must outlive
/// each awaited call.
class DataService {
 public:
  using AsyncSession = korvantis::sql::AsyncSession;
  using ModelMeta = korvantis::model::ModelMeta;

  template <class EntityDB, class EntityResponse>
  using Out = std::shared_ptr<std::conditional_t<std::is_void_v<EntityResponse>, EntityDB, EntityResponse>>;

  // ---- by primary key -----------------------------------------------------

  /// A new row from `create_model`, staged in the session (not flushed).
  template <class EntityDB, class EntityCreate>
  static std::shared_ptr<EntityDB> db_insert(AsyncSession& db, const EntityCreate& create_model) {
    _reset_schema(db, EntityDB::korvantis_meta());
    auto row = std::make_shared<EntityDB>(korvantis::model::validate<EntityDB>(input_data(create_model)));
    db.add(row);
    return row;
  }

  /// db_insert, then commit and refresh (auto_commit); returns the row, or
  /// `EntityResponse` built from it when that is another class.
  template <class EntityDB, class EntityResponse = void, class EntityCreate>
  static Task<Out<EntityDB, EntityResponse>> create(AsyncSession& db, EntityCreate create_model,
                                                    SaveOptions options = {}) {
    auto row = db_insert<EntityDB>(db, create_model);
    if (options.auto_commit) {
      co_await db.commit();
      co_await db.refresh(row);
    }
    if constexpr (std::is_void_v<EntityResponse> || std::is_same_v<EntityResponse, EntityDB>) {
      co_return row;
    } else {
      co_return std::make_shared<EntityResponse>(korvantis::model::validate_from<EntityResponse>(*row));
    }
  }

  /// The row of that primary key, or null.
  template <class EntityDB>
  static Task<std::shared_ptr<EntityDB>> db_get(AsyncSession& db, std::int64_t primary_id) {
    _reset_schema(db, EntityDB::korvantis_meta());
    co_return co_await db.get<EntityDB>(korvantis::model::Value(primary_id));
  }

  /// The row, or `EntityResponse` built from it (also when it is EntityDB).
  /// Throws DataNotFoundException "要读取的数据不存在「Class」,请确认 primary_id 真实存在".
  template <class EntityDB, class EntityResponse = void>
  static Task<Out<EntityDB, EntityResponse>> read(AsyncSession& db, std::int64_t primary_id) {
    auto row = co_await db_get<EntityDB>(db, primary_id);
    if (!row) _raise_data_not_found_exception(primary_id, EntityDB::korvantis_meta(), "要读取的数据不存在");
    co_return convert<EntityDB, EntityResponse>(std::move(row));
  }

  /// Assigns each key of `update_model` to the row and stages it; null when
  /// there is no such row (nothing staged). Throws korvantis::ValueError for
  /// a key that names no field, model::ValidationError for a bad value.
  template <class EntityDB, class EntityUpdate>
  static Task<std::shared_ptr<EntityDB>> db_update(AsyncSession& db, std::int64_t primary_id,
                                                   EntityUpdate update_model) {
    auto row = co_await db_get<EntityDB>(db, primary_id);
    if (!row) co_return nullptr;
    const json::object data = input_data(update_model);
    for (const auto& [key, value] : data) korvantis::model::assign(*row, key, value);
    db.add(row);
    co_return row;
  }

  /// db_update, then commit and refresh (auto_commit). Throws
  /// DataNotFoundException "要更新的数据不存在「Class」,请确认 primary_id 真实存在".
  template <class EntityDB, class EntityResponse = void, class EntityUpdate>
  static Task<Out<EntityDB, EntityResponse>> update(AsyncSession& db, std::int64_t primary_id,
                                                    EntityUpdate update_model, SaveOptions options = {}) {
    auto row = co_await db_update<EntityDB>(db, primary_id, std::move(update_model));
    if (!row) _raise_data_not_found_exception(primary_id, EntityDB::korvantis_meta(), "要更新的数据不存在");
    if (options.auto_commit) {
      co_await db.commit();
      co_await db.refresh(row);
    }
    co_return convert<EntityDB, EntityResponse>(std::move(row));
  }

  /// Stages the deletion; false when there is no such row.
  template <class EntityDB>
  static Task<bool> db_delete(AsyncSession& db, std::int64_t primary_id) {
    auto row = co_await db_get<EntityDB>(db, primary_id);
    if (!row) co_return false;
    co_await db.delete_(row);
    co_return true;
  }

  /// db_delete, then commit (auto_commit); true. Throws DataNotFoundException
  /// "要删除的数据不存在「Class」,请确认 primary_id 真实存在".
  template <class EntityDB>
  static Task<bool> delete_(AsyncSession& db, std::int64_t primary_id, DeleteOptions options = {}) {
    const bool deleted = co_await db_delete<EntityDB>(db, primary_id);
    if (!deleted) _raise_data_not_found_exception(primary_id, EntityDB::korvantis_meta(), "要删除的数据不存在");
    if (options.auto_commit) co_await db.commit();
    co_return true;
  }

  /// The primary-key column name (text), names in key order (array), or null.
  static json::value get_primary_key_name(const ModelMeta& model_class);

  /// Throws DataNotFoundException: `message` (or "数据不存在" when empty),
  /// "「", the class name, "」,请确认 primary_id 真实存在"; detail model_class,
  /// primary_field, primary_id.
  [[noreturn]] static void _raise_data_not_found_exception(std::int64_t primary_id, const ModelMeta& model_class,
                                                           std::string_view message);

  /// On a SQLite session, the model's table loses its schema for the rest of the process.
  static void _reset_schema(AsyncSession& db, const ModelMeta& db_model_class);

  // ---- queries --------------------------------------------------------------

  /// Runs `query`: its records, or a Paging with the total when `query.paging`.
  /// Writes the default size 100 into `query` when it has none (so `query`
  /// must outlive the call, as it does when awaited at once). Throws
  /// korvantis::ValueError from the compiler and model::ValidationError for a
  /// page or size that cannot make a statement, before anything runs.
  template <class EntityDB, class EntityResponse = void>
  static Task<QueryResult> query(AsyncSession& db, QueryRequest& query) {
    const ModelMeta& model_class = EntityDB::korvantis_meta();
    const ModelMeta* response_class = nullptr;
    if constexpr (!std::is_void_v<EntityResponse>) response_class = &EntityResponse::korvantis_meta();
    if (!query.size) query.size = kDefaultSize;
    _reset_schema(db, model_class);
    auto [selected_fields, statement] = _get_select(query, model_class);
    json::array records;
    // A long result is converted a slice at a time, the loop's other work in between.
    if (selected_fields.empty()) {
      auto rows = co_await db.scalars<EntityDB>(std::move(statement));
      records.reserve(rows.size());
      std::vector<const void*> slice;
      for (std::size_t from = 0; from < rows.size(); from += kRecordsPerSlice) {
        if (from != 0) co_await korvantis::let_others_run();
        const std::size_t to = std::min(rows.size(), from + kRecordsPerSlice);
        slice.clear();
        for (std::size_t i = from; i < to; ++i) slice.push_back(rows[i].get());
        append(records, QueryBuilder::build_result(slice, model_class, response_class));
      }
    } else {
      auto rows = co_await db.rows(std::move(statement));
      records.reserve(rows.size());
      for (std::size_t from = 0; from < rows.size(); from += kRecordsPerSlice) {
        if (from != 0) co_await korvantis::let_others_run();
        const auto first = rows.begin() + static_cast<std::ptrdiff_t>(from);
        std::vector<std::vector<korvantis::model::Value>> slice(
            std::make_move_iterator(first),
            std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), from + kRecordsPerSlice))));
        append(records, QueryBuilder::build_result(selected_fields, slice, model_class, response_class));
      }
    }
    if (!query.paging) co_return QueryResult(std::move(records));
    korvantis::sql::Select count = _get_select_count(query, model_class);
    Paging page(make_page(query, std::move(records)));
    page.set_total(co_await db.scalar_int(std::move(count)));
    co_return QueryResult(std::move(page));
  }

  /// The first row of `query`'s statement (no default size), or nothing.
  template <class EntityDB>
  static Task<FirstRow<EntityDB>> query_first(AsyncSession& db, QueryRequest query) {
    const ModelMeta& model_class = EntityDB::korvantis_meta();
    _reset_schema(db, model_class);
    auto [selected_fields, statement] = _get_select(query, model_class);
    if (selected_fields.empty()) {
      auto rows = co_await db.scalars<EntityDB>(std::move(statement));
      if (rows.empty()) co_return FirstRow<EntityDB>{};
      co_return FirstRow<EntityDB>(std::move(rows.front()));
    }
    auto rows = co_await db.rows(std::move(statement));
    if (rows.empty()) co_return FirstRow<EntityDB>{};
    co_return FirstRow<EntityDB>(std::move(rows.front()));
  }

  /// The selection used and the select statement of `query`.
  static std::pair<std::vector<korvantis::sql::ColumnRef>, korvantis::sql::Select> _get_select(
      const QueryRequest& query, const ModelMeta& model_class);
  /// SELECT count(*) of the rows matching `query`'s conditions.
  static korvantis::sql::Select _get_select_count(const QueryRequest& query, const ModelMeta& model_class);

  static constexpr std::int64_t kDefaultSize = 100;
  /// Rows converted into records between two turns of the caller's loop.
  static constexpr std::size_t kRecordsPerSlice = 250;
  static constexpr std::int64_t kDefaultPage = 1;

 private:
  static json::object input_data(const json::object& mapping) { return mapping; }
  template <korvantis::model::Model M>
  static json::object input_data(const M& input) {
    return korvantis::model::dump(input, korvantis::model::DumpOptions{.exclude_unset = true});
  }

  template <class EntityDB, class EntityResponse>
  static Out<EntityDB, EntityResponse> convert(std::shared_ptr<EntityDB> row) {
    if constexpr (std::is_void_v<EntityResponse>) {
      return row;
    } else {
      return std::make_shared<EntityResponse>(korvantis::model::validate_from<EntityResponse>(*row));
    }
  }

  static PagingArgs make_page(const QueryRequest& query, json::array records);
  static void append(json::array& out, json::array records) {
    for (json::value& r : records) out.push_back(std::move(r));
  }
};

KORVANTIS_DECLARE_CLASS(DataService);

/// Registers the module; idempotent.
void load_record_store();

}  // namespace korvantis_core
