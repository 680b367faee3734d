#include <korvantis_core/tools/schema_probe.hpp>

#include <algorithm>
#include <exception>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <korvantis/modules/register.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis_core/engine/sql_connector.hpp>
#include <korvantis_core/logger/journal_.hpp>

namespace korvantis_core {

namespace sql = korvantis::sql;

namespace {

// Logs a failure of the creation step; an interruption (cancellation) is not an error and logs nothing.
void report_creation_failure(const std::exception_ptr& failure, const std::string& engine_name) {
  const std::string first = "创建 " + engine_name + " 数据库时，发生异常";
  try {
    std::rethrow_exception(failure);
  } catch (const sql::OperationalError& e) {
    logging.warning(first);
    for (const auto& item : e.args()) logging.warning(item);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return;
    logging.warning(first);
    logging.warning(e.what());
  } catch (const std::exception& e) {
    logging.warning(first);
    logging.warning(e.what());
  } catch (...) {
    logging.warning(first);
  }
}

}  // namespace

korvantis::Task<std::optional<sql::MetaData>> DatabaseChecker::metadata_to_database(sql::MetaData source_metadata,
                                                                                   std::string engine_name,
                                                                                   bool auto_create) {
  if (source_metadata.size() == 0) co_return std::nullopt;
  DatabaseEngine& registry = DatabaseEngine::instance();
  const bool with_schema = registry.support_schema(engine_name);
  auto engine = registry.get_async_engine(engine_name);

  std::optional<std::string> schema;
  sql::MetaData target;
  if (with_schema) schema = source_metadata.sorted_tables().front()->schema();
  // Built the way table keys are: an empty schema name adds no "schema." part.
  const std::string view_prefix = schema && !schema->empty() ? *schema + ".v_" : "v_";
  for (const auto& table : source_metadata.tables()) {
    if (table->key().rfind(view_prefix, 0) == 0) continue;  // maps a database view
    sql::copy_table(*table, target, schema);
  }

  auto connection = co_await engine->connect();
  std::optional<sql::MetaData> result;
  std::exception_ptr failure;  // before the creation step: passed on after closing
  std::exception_ptr creation_failure;
  try {
    sql::AsyncInspector inspector(connection);
    std::set<std::string> existing;
    const bool named_schema = schema && !schema->empty();
    // a named local: g++ 12 destroys temporaries of a co_await expression twice
    std::optional<std::string> listed_schema = named_schema ? schema : std::nullopt;
    auto names = co_await inspector.get_table_names(std::move(listed_schema));
    for (auto& name : names) existing.insert(named_schema ? *schema + "." + name : name);
    const bool all_there = std::all_of(target.tables().begin(), target.tables().end(),
                                       [&](const auto& t) { return existing.count(t->key()) > 0; });
    if (all_there) {
      logging.debug("所有表已存在，跳过创建");
    } else if (!auto_create) {
      result = std::move(target);
    } else {
      try {
        co_await sql::create_all(connection, target, true);
        logging.debug("所有表已创建完成");
        co_await connection.commit();
      } catch (...) {
        creation_failure = std::current_exception();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (creation_failure) report_creation_failure(creation_failure, engine_name);
  try {
    co_await connection.close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.tools.schema_probe", [](korvantis::modules::Module&) {
  korvantis_core::Logger_::instance();
});
