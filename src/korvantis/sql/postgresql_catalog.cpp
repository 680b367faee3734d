// The PostgreSQL catalog reader: pg_catalog queries with every name bound as
// a parameter, and the value types of PostgreSQL's formatted type names.

#include <korvantis/sql/detail/catalog.hpp>

#include <utility>

#include <boost/json/parse.hpp>

#include <korvantis/sql/errors.hpp>

namespace korvantis::sql::detail {
namespace {

using namespace catalog;

// "= $n" with the schema bound, or the session's current schema.
std::string schema_test(Params& params, const std::optional<std::string>& schema) {
  // Without a schema the test compares against current_schema() and binds nothing; otherwise the
  // schema is appended to `params` and referred to by its 1-based position. In columns(), `params`
  // already holds the table as $1, so the schema becomes $2.
  if (!schema) return "= current_schema()";
  params.emplace_back(*schema);
  return "= $" + std::to_string(params.size());
}

// Holds no state, so the single static instance returned below serves every caller; each query
// binds names as parameters rather than splicing them into the text.
class PostgresqlCatalogReader final : public CatalogReader {
 public:
  // The '~' escape makes the underscore literal, so "pg_toast" and "pg_catalog" are dropped while
  // a user schema such as "pgdata" is kept.
  Task<std::vector<std::string>> schema_names(Runner& r) const override {
    co_return first_column(co_await r.run(
        "SELECT nspname FROM pg_catalog.pg_namespace WHERE nspname NOT LIKE 'pg~_%' ESCAPE '~' "
        "AND nspname <> 'information_schema' ORDER BY nspname",
        {}));
  }

  // With `views` the relkinds are views and materialized views ('v', 'm'); otherwise ordinary and
  // partitioned tables ('r', 'p'). No name is bound before the schema test, so a given schema is
  // $1.
  Task<std::vector<std::string>> relation_names(Runner& r, std::optional<std::string> schema,
                                                bool views) const override {
    Params params;
    std::string sql =
        std::string("SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
                    "c.relnamespace WHERE c.relkind IN ") +
        (views ? "('v', 'm')" : "('r', 'p')") + " AND n.nspname " + schema_test(params, schema) +
        " ORDER BY c.relname";
    co_return first_column(co_await r.run(std::move(sql), std::move(params)));
  }

  Task<std::vector<ColumnInfo>> columns(Runner& r, std::string table,
                                        std::optional<std::string> schema) const override {
    std::vector<ColumnInfo> out;
    // The table goes in first so that it stays $1; schema_test, evaluated while the SQL text is
    // built, then appends the schema as $2.
    Params params{table};
    std::string sql =
        "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
        "pg_catalog.pg_get_expr(d.adbin, d.adrelid), pg_catalog.col_description(c.oid, a.attnum), "
        "COALESCE((SELECT true FROM pg_catalog.pg_index i WHERE i.indrelid = c.oid AND i.indisprimary AND "
        "a.attnum = ANY(i.indkey)), false), b.base_type, b.base_kind, a.attidentity::text, a.attgenerated::text, "
        "en.typname, en.nspname, en.labels "
        "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        // A domain is described by the type under it (through domains over
        // domains), and an enum by its kind.
        "LEFT JOIN LATERAL (WITH RECURSIVE u(oid, typmod, depth) AS (SELECT a.atttypid, a.atttypmod, 0 "
        "UNION ALL SELECT t.typbasetype, t.typtypmod, u.depth + 1 FROM pg_catalog.pg_type t JOIN u ON t.oid = u.oid "
        "WHERE t.typtype = 'd') SELECT pg_catalog.format_type(u.oid, u.typmod) AS base_type, "
        "t.typtype::text AS base_kind FROM u JOIN pg_catalog.pg_type t ON t.oid = u.oid "
        "ORDER BY u.depth DESC LIMIT 1) b ON true "
        // The enum of an enum column or of an array's items, its labels in order.
        "LEFT JOIN LATERAL (SELECT et.typname::text AS typname, etn.nspname::text AS nspname, "
        "(SELECT COALESCE(pg_catalog.json_agg(e.enumlabel ORDER BY e.enumsortorder), '[]')::text "
        "FROM pg_catalog.pg_enum e WHERE e.enumtypid = et.oid) AS labels "
        "FROM pg_catalog.pg_type t JOIN pg_catalog.pg_type et ON et.oid = CASE WHEN t.typelem <> 0 AND "
        "t.typlen = -1 THEN t.typelem ELSE t.oid END JOIN pg_catalog.pg_namespace etn ON etn.oid = et.typnamespace "
        "WHERE t.oid = a.atttypid AND et.typtype = 'e') en ON true "
        "WHERE c.relname = $1 AND a.attnum > 0 AND NOT a.attisdropped AND n.nspname " +
        schema_test(params, schema) + " ORDER BY a.attnum";
    auto result = co_await r.run(std::move(sql), std::move(params));
    // Row positions follow the SELECT list: 0 name, 1 formatted type, 2 nullable, 3 default
    // expression, 4 comment, 5 primary-key flag, 6 and 7 base type and kind, 8 identity, 9
    // generated, 10 to 12 enum name, schema and labels.
    for (const auto& row : result.rows) {
      ColumnInfo info;
      info.name = text(row[0]).value_or("");
      info.type = text(row[1]).value_or("");
      info.nullable = flag(row[2]);
      info.default_value = text(row[3]);
      info.comment = text(row[4]);
      info.primary_key = flag(row[5]);
      // attidentity is 'a', 'd' or empty; an empty value leaves `identity` unset.
      const auto identity = text(row[8]).value_or("");
      if (identity == "a") info.identity = "always";
      if (identity == "d") info.identity = "by default";
      // A generated column's expression is kept where defaults are.
      if (!text(row[9]).value_or("").empty()) info.computed = std::exchange(info.default_value, std::nullopt);
      // Enum details are filled only when both the enum name and its labels came back. The labels
      // are a JSON array text, ordered by enumsortorder, and '[]' for an enum without labels.
      if (auto labels = text(row[12]); text(row[10]) && labels) {
        EnumTypeInfo type{.name = *text(row[10]), .schema = text(row[11]).value_or(""), .labels = {}};
        const auto parsed = boost::json::parse(*labels);
        for (const auto& label : parsed.as_array()) type.labels.emplace_back(label.as_string());
        info.enum_type = std::move(type);
      }
      // The formatted type is split before any of the branches below describe it, because they
      // read the split parts.
      split_type(info);
      const auto base_type = text(row[6]);
      const auto base_kind = text(row[7]);
      // base_kind is the kind of the deepest type under any chain of domains. A plain enum column
      // and a domain over an enum both land here.
      if (base_kind == "e") {
        // An enum without a class of its own is text to the ORM.
        set_type(info, "ENUM", "str");
      } else if (base_type && *base_type != info.type) {
        // A domain: the value type, text and limits of its base type.
        ColumnInfo base;
        // A domain formats differently from its base. For example, a domain over "character
        // varying(255)" is described as that base, and the column takes its text, value type and
        // length.
        base.type = *base_type;
        split_type(base);
        describe_postgresql_type(base);
        // When the base type is one this reader does not recognise, the column's own type is
        // described instead.
        if (base.value_type) {
          info.length = base.length;
          info.precision = base.precision;
          info.scale = base.scale;
          set_type(info, base.type_text, base.value_type->c_str());
        } else {
          describe_postgresql_type(info);
        }
      } else {
        // Plain types land here, and so do domains whose base formats to the same text.
        describe_postgresql_type(info);
      }
      out.push_back(std::move(info));
    }
    co_return out;
  }

  // unnest WITH ORDINALITY keeps the key columns in the order the constraint declares them, not in
  // attnum order. PRIMARY KEY (b, a) yields [b, a]. A table without a primary key gives no rows,
  // so the columns stay empty and the name stays unset.
  Task<PrimaryKeyInfo> pk_constraint(Runner& r, std::string table,
                                     std::optional<std::string> schema) const override {
    PrimaryKeyInfo out;
    Params params{table};
    std::string sql =
        "SELECT a.attname, con.conname FROM pg_catalog.pg_constraint con "
        "JOIN pg_catalog.pg_class c ON c.oid = con.conrelid JOIN pg_catalog.pg_namespace n ON n.oid = "
        "c.relnamespace CROSS JOIN LATERAL unnest(con.conkey) WITH ORDINALITY AS k(attnum, ord) "
        "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum "
        "WHERE con.contype = 'p' AND c.relname = $1 AND n.nspname " +
        schema_test(params, schema) + " ORDER BY k.ord";
    auto result = co_await r.run(std::move(sql), std::move(params));
    for (const auto& row : result.rows) {
      out.constrained_columns.push_back(text(row[0]).value_or(""));
      // Every row carries the same constraint name, so repeating the assignment changes nothing.
      out.name = text(row[1]);
    }
    co_return out;
  }

  // unnest over conkey and confkey pairs each local column with its referred column position by
  // position.
  Task<std::vector<ForeignKeyInfo>> foreign_keys(Runner& r, std::string table,
                                                 std::optional<std::string> schema) const override {
    std::vector<ForeignKeyInfo> out;
    Params params{table};
    std::string sql =
        "SELECT con.conname, a.attname, fn.nspname, fc.relname, fa.attname, n.nspname "
        "FROM pg_catalog.pg_constraint con "
        "JOIN pg_catalog.pg_class c ON c.oid = con.conrelid JOIN pg_catalog.pg_namespace n ON n.oid = "
        "c.relnamespace JOIN pg_catalog.pg_class fc ON fc.oid = con.confrelid "
        "JOIN pg_catalog.pg_namespace fn ON fn.oid = fc.relnamespace "
        "CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(attnum, fattnum, ord) "
        "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum "
        "JOIN pg_catalog.pg_attribute fa ON fa.attrelid = fc.oid AND fa.attnum = k.fattnum "
        "WHERE con.contype = 'f' AND c.relname = $1 AND n.nspname " +
        schema_test(params, schema) + " ORDER BY con.conname, k.ord";
    auto result = co_await r.run(std::move(sql), std::move(params));
    // Rows are sorted by constraint name and then by key position, so a change of name starts a
    // new entry. A key on (a, b) gives two rows and one entry with two column pairs.
    for (const auto& row : result.rows) {
      auto name = text(row[0]);
      if (out.empty() || out.back().name != name) {
        ForeignKeyInfo fk;
        fk.name = name;
        // The referred schema is named only when it is not the table's own.
        auto referred_schema = text(row[2]);
        // row[5] is the schema of the constrained table itself.
        if (referred_schema != text(row[5])) fk.referred_schema = referred_schema;
        fk.referred_table = text(row[3]).value_or("");
        out.push_back(std::move(fk));
      }
      out.back().constrained_columns.push_back(text(row[1]).value_or(""));
      out.back().referred_columns.push_back(text(row[4]).value_or(""));
    }
    co_return out;
  }

  // No relkind filter is applied, so any relation of that name matches. The function throws
  // ProgrammingError when nothing matches, and returns an empty optional when the relation has no
  // comment.
  Task<std::optional<std::string>> table_comment(Runner& r, std::string table,
                                                 std::optional<std::string> schema) const override {
    Params params{table};
    std::string sql =
        "SELECT pg_catalog.obj_description(c.oid, 'pg_class') FROM pg_catalog.pg_class c JOIN "
        "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relname = $1 AND n.nspname " +
        schema_test(params, schema);
    auto result = co_await r.run(std::move(sql), std::move(params));
    if (result.rows.empty()) throw ProgrammingError("No such table: " + table);
    co_return text(result.rows[0][0]);
  }

  // Counts ordinary, partitioned and foreign tables, views and materialized views; any one row
  // means the table exists.
  Task<bool> table_exists(Runner& r, std::string table, std::optional<std::string> schema) const override {
    Params params{table};
    std::string sql =
        "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE "
        "c.relkind IN ('r', 'p', 'v', 'm', 'f') AND c.relname = $1 AND n.nspname " +
        schema_test(params, schema);
    co_return !(co_await r.run(std::move(sql), std::move(params))).rows.empty();
  }
};

}  // namespace

// A function-local static: it is built on the first call, and the language makes that
// initialisation happen once even across threads.
const CatalogReader& postgresql_catalog_reader() {
  static const PostgresqlCatalogReader reader;
  return reader;
}

// format_type() spells the standard names out ("character varying",
// "timestamp(3) with time zone"); the type text uses the short forms.
void describe_postgresql_type(ColumnInfo& info) {
  // The checks below compare against upper-case names. For example, a type name of CHARACTER
  // VARYING with arguments "(255)" becomes VARCHAR(255) with value type str.
  const auto [full, args] = declared_type(info);
  const std::string& name = info.type_name;
  auto set = [&](std::string type_text, const char* value_type) { set_type(info, std::move(type_text), value_type); };
  // Arrays are tested first, so "INTEGER[]" is a list rather than an int.
  if (full.ends_with("[]")) return set(full, "list");
  // Computed once and used by both the timestamp and the time branch.
  bool tz = full.find("WITH TIME ZONE") != std::string::npos;
  if (name == "INTEGER") return set("INTEGER", "int");
  if (name == "BIGINT") return set("BIGINT", "int");
  if (name == "SMALLINT") return set("SMALLINT", "int");
  if (name == "CHARACTER VARYING") return set("VARCHAR" + args, "str");
  if (name == "CHARACTER") return set("CHAR" + args, "str");
  if (name == "TEXT") return set("TEXT", "str");
  if (name == "BOOLEAN") return set("BOOLEAN", "bool");
  if (name == "NUMERIC") return set("NUMERIC" + args, "Decimal");
  if (name == "REAL") return set("REAL", "float");
  if (name == "DOUBLE PRECISION") return set("DOUBLE PRECISION", "float");
  // TIMESTAMP must be tested before TIME: every timestamp name also starts with "TIME" and would
  // otherwise be read as a time of day.
  if (full.starts_with("TIMESTAMP")) {
    return set_time_type(info, tz ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP", "datetime");
  }
  if (full.starts_with("TIME")) return set_time_type(info, tz ? "TIME WITH TIME ZONE" : "TIME", "time");
  if (name == "DATE") return set("DATE", "date");
  // Every interval, whatever its fields or precision, becomes a plain INTERVAL.
  if (full.starts_with("INTERVAL")) return set("INTERVAL", "timedelta");
  if (name == "BYTEA") return set("BYTEA", "bytes");
  // JSON and JSONB keep their own names.
  if (name == "JSON" || name == "JSONB") return set(name, "dict");
  if (name == "UUID") return set("UUID", "UUID");
  // An unknown type keeps its full text with no value type; the domain branch in columns() checks
  // for that null to fall back.
  return set(full, nullptr);
}

}  // namespace korvantis::sql::detail
