// The identity keys' cold steps: date and time key text in bound form, and the
// WHERE of a row by its primary key.

#include <korvantis/sql/detail/identity.hpp>

#include <exception>

namespace korvantis::sql::detail {

Datum bound_time_text(const std::string& text, TypeKind kind) {
  try {
    switch (kind) {
      case TypeKind::kDateTime: return to_datum(model::Value(model::DateTime::parse(text)), kind);
      case TypeKind::kDate: return to_datum(model::Value(model::Date::parse(text)), kind);
      case TypeKind::kTime: return to_datum(model::Value(model::Time::parse(text)), kind);
      default: break;
    }
  } catch (const std::exception&) {
  }
  return text;
}

Expr key_condition(const TablePtr& table, std::span<const model::Value> pk) {
  auto cols = table->primary_key();
  std::vector<Expr> terms;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    terms.push_back(ColumnRef::of(table, cols[i]->name).eq(to_datum(pk[i], cols[i]->type.kind)));
  }
  return Expr::and_(std::move(terms));
}

}  // namespace korvantis::sql::detail
