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
#include <korvantis/web/reply_memory.hpp>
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
  /// A whole result (size 0, or more than kWholeResultRows) first reserves
  /// room in the reply memory budget (web::ReplyMemory); past its wait it is
  /// refused with KorvantisException 503 "ServiceBusyError". Its records are
  /// made on the reservation's storage, and count against the budget until
  /// freed or written out as text.
  template <class EntityDB, class EntityResponse = void>
  static Task<QueryResult> query(AsyncSession& db, QueryRequest& query) {
    const ModelMeta& model_class = EntityDB::korvantis_meta();
    const ModelMeta* response_class = nullptr;
    if constexpr (!std::is_void_v<EntityResponse>) response_class = &EntityResponse::korvantis_meta();
    if (!query.size) query.size = kDefaultSize;
    _reset_schema(db, model_class);
    auto [selected_fields, statement] = _get_select(query, model_class);
    if (_is_whole_result(query)) {
      korvantis::web::ReplyMemory::Build build = co_await _reserve_whole_result(db, model_class);
      json::array records(build.storage());  // made there from the start: moved onto another storage, it is copied
      co_await _whole_result<EntityDB>(db, build, records, std::move(selected_fields), std::move(statement),
                                       response_class);
      co_return co_await _query_result(db, query, model_class, std::move(records));
    }
    json::array records;
    if (selected_fields.empty()) {
      // A long result is converted a slice at a time, the loop's other work in between.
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
    co_return co_await _query_result(db, query, model_class, std::move(records));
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
  /// A query of more rows than this (or of all, size 0) is a whole result:
  /// it reserves room in the reply memory budget before it runs, and its
  /// records are made from rows kept out of the session, a slice at a time.
  /// Replies of such lists go out in parts (ResponseUtil).
  static constexpr std::int64_t kWholeResultRows = 1024;
  /// A whole result reserves what all its records will need once this many are made.
  static constexpr std::size_t kProjectAfterRows = 1000;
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
  /// The records, or their page with the total when `query.paging`.
  static Task<QueryResult> _query_result(AsyncSession& db, const QueryRequest& query, const ModelMeta& model_class,
                                         json::array records);

  static bool _is_whole_result(const QueryRequest& query) noexcept {
    return query.size.value_or(0) == 0 || *query.size > kWholeResultRows;
  }
  /// Room for a whole result of `model_class` in the reply memory budget;
  /// throws the busy refusal (503) when none comes within the wait.
  static Task<korvantis::web::ReplyMemory::Build> _reserve_whole_result(AsyncSession& db,
                                                                        const ModelMeta& model_class);
  /// build.fit(bytes), refused as above.
  static Task<void> _fit(korvantis::web::ReplyMemory::Build& build, std::size_t bytes);

  // Records made on the build's storage (`records` is on it) from rows kept
  // out of the session: each slice of rows is let go once its records are
  // made, so that rows, objects and records are not held whole at once.
  template <class EntityDB>
  static Task<void> _whole_result(AsyncSession& db, korvantis::web::ReplyMemory::Build& build, json::array& records,
                                  std::vector<korvantis::sql::ColumnRef> selected_fields,
                                  korvantis::sql::Select statement, const ModelMeta* response_class) {
    const ModelMeta& model_class = EntityDB::korvantis_meta();
    korvantis::sql::FetchedRows rows;  // (g++ 12 mishandles co_await in a conditional expression)
    if (selected_fields.empty()) {
      rows = co_await db.fetch_rows<EntityDB>(std::move(statement));
    } else {
      rows = co_await db.fetch_rows(std::move(statement));
    }
    const std::size_t count = rows.size();
    // The rows count until the records are made, also when that fails: the
    // allocator keeps the memory of each slice let go (see below).
    struct RowsHeld {
      korvantis::web::ReplyMemory::Build& build;
      std::size_t bytes;
      ~RowsHeld() { build.release(bytes); }
    } rows_held{build, rows.bytes()};
    const std::size_t rows_bytes = rows_held.bytes;
    build.hold(rows_bytes);
    co_await _fit(build, build.holds());
    records.reserve(count);
    std::vector<EntityDB> scratch(selected_fields.empty() ? std::min(count, kRecordsPerSlice) : 0);
    std::vector<const void*> objects;
    std::vector<std::vector<korvantis::model::Value>> values;
    std::size_t made = 0;  // bytes of the records made so far
    for (std::size_t from = 0; from < count; from += kRecordsPerSlice) {
      if (from != 0) co_await korvantis::let_others_run();
      const std::size_t to = std::min(count, from + kRecordsPerSlice);
      const std::size_t before = build.holds();
      if (selected_fields.empty()) {
        objects.clear();
        for (std::size_t i = from; i < to; ++i) objects.push_back(&rows.object(i, scratch[i - from]));
        append(records, QueryBuilder::build_result(objects, model_class, response_class, build.storage()));
      } else {
        values.clear();
        for (std::size_t i = from; i < to; ++i) values.push_back(rows.values(i));
        append(records, QueryBuilder::build_result(selected_fields, values, model_class, response_class,
                                                   build.storage()));
      }
      made += build.holds() - std::min(build.holds(), before);
      // Each slice's rows are let go as it goes; the allocator keeps their
      // memory until the whole result is made (and trimmed after), so they
      // count until then.
      rows.release(from, to);
      std::size_t needed = build.holds();
      if (to == std::min(count, kProjectAfterRows)) {
        // What the records of all rows will hold, as the first ones tell.
        needed += (made / to + 1) * (count - to + kRecordsPerSlice);
      }
      co_await _fit(build, needed);
    }
    build.finish();
  }
  static void append(json::array& out, json::array records) {
    for (json::value& r : records) out.push_back(std::move(r));
  }
};

KORVANTIS_DECLARE_CLASS(DataService);

/// Registers the module; idempotent.
void load_record_store();

}  // namespace korvantis_core
