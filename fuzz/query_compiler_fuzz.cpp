// A JSON query as a client sends it: validated into a request, compiled into
// conditions, selection and ordering against a table, rendered for both
// dialects. Refusals are exceptions of the library's own kinds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/statement.hpp>
#include <korvantis_core/schemas/query_schema.hpp>
#include <korvantis_core/tools/filter_compiler.hpp>

namespace km = korvantis::model;

namespace shop {

struct Item {
  KORVANTIS_TABLE(.name = "item", .schema = "shop", .registry = "Shop")
  KORVANTIS_MODEL(Item,
    (std::int64_t, id, .primary_key()),
    (std::string, title),
    (std::optional<std::string>, note),
    (std::int32_t, count, .default_value(0)),
    (std::optional<double>, price),
    (std::optional<bool>, active),
    (std::optional<km::DateTime>, created),
    (std::optional<km::Date>, due),
    (std::optional<km::Time>, at))
};

}  // namespace shop

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvantis_core::QueryBuilder;
  using korvantis_core::QueryRequest;
  namespace sql = korvantis::sql;
  boost::system::error_code ec;
  const auto input = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  try {
    const QueryRequest q = QueryRequest::from_json(input, QueryRequest::kMaxTextBytes);  // no settings document here
    const auto& meta = shop::Item::korvantis_meta();
    const sql::Expr where = QueryBuilder::build_where(q, meta);
    for (const sql::Dialect* d : {&sql::Dialect::sqlite(), &sql::Dialect::postgresql()}) {
      if (!where.empty()) (void)sql::compile(where, *d);
    }
    (void)QueryBuilder::build_fields(q, meta);
    (void)QueryBuilder::build_order_by(q, meta);
    (void)q.to_json();
  } catch (const korvantis::ValueError&) {
  } catch (const korvantis::TypeError&) {
  } catch (const korvantis::KeyError&) {
  } catch (const sql::SqlError&) {
  }
  return 0;
}
