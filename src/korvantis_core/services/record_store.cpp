/*
 * Holds the non-template half of DataService: result-to-JSON conversion, primary-key names and the
 * not-found error. It also builds select and count statements from a QueryRequest and assembles
 * pages. The query templates call _get_select first, then fill records, then pass them to
 * _query_result, which adds a total only when paging is requested. Whole results also go through
 * _reserve_whole_result and _fit. Those two turn the reply memory budget's ReplyMemoryFull into a
 * 503 busy exception.
 */
#include <korvantis_core/services/record_store.hpp>

#include <string>

#include <korvantis/modules/module.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/orm.hpp>

namespace korvantis_core {

namespace sql = korvantis::sql;
namespace model = korvantis::model;

json::value to_json(const QueryResult& result) {
  // The const overload copies the records; the rvalue overload below moves them out instead.
  if (const auto* records = std::get_if<json::array>(&result)) return *records;
  return std::get<Paging>(result).to_json();
}

json::value to_json(QueryResult&& result) {
  if (auto* records = std::get_if<json::array>(&result)) return std::move(*records);
  return std::move(std::get<Paging>(result)).to_json();
}

// A single key "id" gives "id"; a composite key gives ["a", "b"] in key order; no key gives null.
json::value DataService::get_primary_key_name(const ModelMeta& model_class) {
  const auto keys = model_class.primary_key();
  if (keys.empty()) return nullptr;
  if (keys.size() == 1) return json::string(keys.front()->name);
  json::array names;
  for (const model::FieldInfo* f : keys) names.emplace_back(f->name);
  return names;
}

void DataService::_raise_data_not_found_exception(std::int64_t primary_id, const ModelMeta& model_class,
                                                  std::string_view message) {
  json::value primary_field = get_primary_key_name(model_class);
  // The default text only replaces an empty message; the class name and hint are always appended.
  std::string text = message.empty() ? std::string("数据不存在") : std::string(message);
  text += "「";
  text += model_class.name();
  text += "」,请确认 primary_id 真实存在";
  throw DataNotFoundException(DataNotFoundArgs{.message = std::move(text),
                                               .model_class = model_class.name(),
                                               .primary_id = primary_id,
                                               .primary_field = std::move(primary_field)});
}

void DataService::_reset_schema(AsyncSession& db, const ModelMeta& db_model_class) {
  // Only SQLite sessions drop the schema. Other dialects keep it.
  if (db.dialect().name() == "sqlite") db_model_class.set_schema(std::nullopt);
}

std::pair<std::vector<sql::ColumnRef>, sql::Select> DataService::_get_select(const QueryRequest& query,
                                                                             const ModelMeta& model_class) {
  // Client numbers that cannot make a statement are refused before any SQL.
  check_paging(query.page, query.size);
  std::vector<sql::ColumnRef> selected_fields;
  // A field list is used only when present and non-empty; otherwise whole rows of the model's
  // table are selected.
  if (query.fields && !query.fields->empty()) selected_fields = QueryBuilder::build_fields(query, model_class);
  sql::Select statement = selected_fields.empty() ? sql::Select(sql::table_of(model_class))
                                                  : sql::Select(selected_fields);
  // Conditions apply only when both type and conditions are set.
  if (query.type && query.conditions) statement.where(QueryBuilder::build_where(query, model_class));
  if (query.orderby && !query.orderby->empty()) {
    for (auto& term : QueryBuilder::build_order_by(query, model_class)) {
      statement.order_by(std::move(term.column), term.descending);
    }
  }
  const std::int64_t page = query.page.value_or(0);
  const std::int64_t size = query.size.value_or(0);
  // Pages count from 1: page 3 with size 20 gives offset 40. A page of 0 means no offset, and a
  // size of 0 means no limit.
  if (page != 0 && size != 0) statement.offset((page - 1) * size);
  if (size != 0) statement.limit(size);
  return {std::move(selected_fields), std::move(statement)};
}

sql::Select DataService::_get_select_count(const QueryRequest& query, const ModelMeta& model_class) {
  // The count shares only the where clause; ordering and paging would change the total.
  sql::Select statement = sql::Select::count(sql::table_of(model_class));
  if (query.type && query.conditions) statement.where(QueryBuilder::build_where(query, model_class));
  return statement;
}

Task<QueryResult> DataService::_query_result(AsyncSession& db, const QueryRequest& query,
                                            const ModelMeta& model_class, json::array records) {
  // Without paging, the records are returned bare and no count query runs.
  if (!query.paging) co_return QueryResult(std::move(records));
  sql::Select count = _get_select_count(query, model_class);
  Paging page(make_page(query, std::move(records)));
  // The total comes from a separate count statement, run after the records are built.
  page.set_total(co_await db.scalar_int(std::move(count)));
  co_return QueryResult(std::move(page));
}

namespace {

// No room for a whole result in the reply memory budget: busy, as when the
// database's long statements are at their share.
class ReplyMemoryBusy final : public KorvantisException {
 public:
  // The refusal's detail text travels in the 503 body.
  explicit ReplyMemoryBusy(std::string_view detail)
      : KorvantisException(503, "ServiceBusyError", "服务繁忙，请稍后重试", json::string(detail)) {}
};

}  // namespace

Task<korvantis::web::ReplyMemory::Build> DataService::_reserve_whole_result(AsyncSession& db,
                                                                            const ModelMeta& model_class) {
  std::string refused;
  // Built in a local: g++ 12 mishandles a braced list in a co_await expression.
  korvantis::web::BuildOptions options{.kind = &model_class, .cancel = db.stop_token(), .user = db.caller()};
  // Only ReplyMemoryFull is turned into the busy error; other exceptions from admit pass through
  // unchanged.
  try {
    co_return co_await korvantis::web::ReplyMemory::instance().admit(std::move(options));
  } catch (const korvantis::web::ReplyMemoryFull& e) {
    refused = e.what();
  }
  // The refusal text is copied out so the busy error is thrown after the handler has finished.
  throw ReplyMemoryBusy(refused);
}

Task<void> DataService::_fit(korvantis::web::ReplyMemory::Build& build, std::size_t bytes) {
  std::string refused;
  try {
    // The same refusal mapping applies to growing an existing reservation.
    co_await build.fit(bytes);
    co_return;
  } catch (const korvantis::web::ReplyMemoryFull& e) {
    refused = e.what();
  }
  throw ReplyMemoryBusy(refused);
}

PagingArgs DataService::make_page(const QueryRequest& query, json::array records) {
  const std::int64_t page = query.page.value_or(0);
  const std::int64_t size = query.size.value_or(0);
  // Absent or zero values fall back to page 1 and size 100; page 2 with size 50 passes through
  // unchanged.
  return PagingArgs{.page = page != 0 ? page : kDefaultPage,
                    .size = size != 0 ? size : kDefaultSize,
                    .rows = std::move(records)};
}

// Registers DataService under its module name.
KORVANTIS_DEFINE_CLASS(DataService, "korvantis_core.services.record_store");

// Loading this also loads the filter compiler that QueryBuilder relies on.
void load_record_store() { load_filter_compiler(); }

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.services.record_store", [](korvantis::modules::Module& m) {
  // Binds DataService to the module when the module loads.
  m.bind_class<korvantis_core::DataService>();
});
