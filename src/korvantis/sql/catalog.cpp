// What the dialects' catalog readers share: reading catalog values, splitting
// a declared type into name and arguments, and the choice of reader.

#include <korvantis/sql/detail/catalog.hpp>

#include <korvantis/base/ascii.hpp>

#include <algorithm>
#include <cctype>
#include <exception>

namespace korvantis::sql {
namespace detail {

const CatalogReader& catalog_reader(const Dialect& dialect) {
  return dialect.kind() == Dialect::Kind::kPostgresql ? postgresql_catalog_reader() : sqlite_catalog_reader();
}

namespace catalog {

std::optional<std::string> text(const Datum& d) {
  if (auto* s = std::get_if<std::string>(&d)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&d)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&d)) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

std::optional<std::int64_t> integer(const Datum& d) {
  if (auto* i = std::get_if<std::int64_t>(&d)) return *i;
  if (auto* b = std::get_if<bool>(&d)) return *b ? 1 : 0;
  if (auto* s = std::get_if<std::string>(&d)) {
    try {
      return std::stoll(*s);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool flag(const Datum& d) {
  if (auto* s = std::get_if<std::string>(&d)) return *s == "t" || *s == "true" || *s == "YES" || *s == "1";
  return integer(d).value_or(0) != 0;
}

std::vector<std::string> first_column(const Result& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(text(row.at(0)).value_or(""));
  return out;
}

void split_type(ColumnInfo& info) {
  auto open = info.type.find('(');
  std::string name = info.type.substr(0, open);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  name = korvantis::ascii::to_upper(name);
  info.type_name = name;
  if (open == std::string::npos) return;
  std::vector<int> args;
  std::string inner = info.type.substr(open + 1, info.type.find(')', open) - open - 1);
  std::size_t pos = 0;
  while (pos < inner.size()) {
    auto comma = inner.find(',', pos);
    try {
      args.push_back(std::stoi(inner.substr(pos, comma - pos)));
    } catch (const std::exception&) {
      return;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  bool numeric = name == "NUMERIC" || name == "DECIMAL";
  if (numeric) {
    if (!args.empty()) info.precision = args[0];
    if (args.size() > 1) info.scale = args[1];
  } else if (!args.empty()) {
    info.length = args[0];
  }
}

DeclaredType declared_type(const ColumnInfo& info) {
  DeclaredType out{info.type, {}};
  while (!out.full.empty() && out.full.back() == ' ') out.full.pop_back();
  out.full = korvantis::ascii::to_upper(out.full);
  if (info.precision) {
    out.args = "(" + std::to_string(*info.precision) + (info.scale ? ", " + std::to_string(*info.scale) : "") + ")";
  } else if (info.length) {
    out.args = "(" + std::to_string(*info.length) + ")";
  }
  return out;
}

void set_type(ColumnInfo& info, std::string type_text, const char* value_type) {
  info.type_text = std::move(type_text);
  info.value_type = value_type ? std::optional<std::string>(value_type) : std::nullopt;
}

void set_time_type(ColumnInfo& info, std::string type_text, const char* value_type) {
  info.length.reset();
  set_type(info, std::move(type_text), value_type);
}

}  // namespace catalog
}  // namespace detail

void describe_type(ColumnInfo& info, bool postgresql) {
  if (postgresql) {
    detail::describe_postgresql_type(info);
  } else {
    detail::describe_sqlite_type(info);
  }
}

}  // namespace korvantis::sql
