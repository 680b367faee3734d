#include <korvantis_core/generate/source_emitter.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <span>
#include <system_error>
#include <utility>

#include <boost/json.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/jinja/jinja.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis_core/engine/sql_connector.hpp>
#include <korvantis_core/logger/journal_.hpp>
#include <korvantis_core/utils/common_kit.hpp>

namespace korvantis_core {

namespace json = korvantis::json;
namespace fs = std::filesystem;

namespace {

/// The schema inspector of a live engine.
class EngineInspector final : public SchemaInspector {
 public:
  explicit EngineInspector(std::shared_ptr<korvantis::sql::Engine> engine)
      : engine_(std::move(engine)), inspector_(*engine_) {}
  std::vector<std::string> get_schema_names() override { return inspector_.get_schema_names(); }
  std::vector<std::string> get_table_names(const std::string& schema) override {
    return inspector_.get_table_names(schema);
  }
  std::vector<std::string> get_view_names(const std::string& schema) override {
    return inspector_.get_view_names(schema);
  }
  std::vector<korvantis::sql::ColumnInfo> get_columns(const std::string& table, const std::string& schema) override {
    auto columns = inspector_.get_columns(table, schema);
    if (columns.empty() && !inspector_.has_table(table, schema)) {
      throw korvantis::sql::ProgrammingError("No such table: " + table);
    }
    return columns;
  }
  korvantis::sql::PrimaryKeyInfo get_pk_constraint(const std::string& table, const std::string& schema) override {
    return inspector_.get_pk_constraint(table, schema);
  }
  std::vector<korvantis::sql::ForeignKeyInfo> get_foreign_keys(const std::string& table,
                                                               const std::string& schema) override {
    return inspector_.get_foreign_keys(table, schema);
  }
  std::optional<std::string> get_table_comment(const std::string& table, const std::string& schema) override {
    return inspector_.get_table_comment(table, schema);
  }
  std::vector<korvantis::sql::ColumnInfo> reflect_columns(const std::string& view, const std::string& schema) override {
    auto columns = inspector_.get_columns(view, schema);
    if (columns.empty() && !inspector_.has_table(view, schema)) {
      throw korvantis::sql::ProgrammingError("No such view: " + view);
    }
    return columns;
  }

 private:
  std::shared_ptr<korvantis::sql::Engine> engine_;
  korvantis::sql::Inspector inspector_;
};

bool truthy(const std::optional<int>& v) { return v && *v != 0; }
bool truthy(const std::optional<std::string>& v) { return v && !v->empty(); }

std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string rstrip(std::string s) {
  while (!s.empty() && blank(s.back())) s.pop_back();
  return s;
}

std::string lstrip(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return std::string(s);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

void remove_option(std::vector<std::string>& options, std::string_view option) {
  auto it = std::find(options.begin(), options.end(), option);
  if (it != options.end()) options.erase(it);
}

std::string type_def(const MetaColumn& c) { return c.name + ": " + (c.nullable ? "Optional[" + c.type + "]" : c.type); }

std::string description(const MetaColumn& c) {
  return "description=\"" + MetaTable::literal_content(c.comment.value_or("")) + "\"";
}

void add_digits(const MetaColumn& c, std::vector<std::string>& options) {
  if (!truthy(c.sa_type) || c.sa_type->find("Numeric") == std::string::npos) return;
  if (truthy(c.precision)) options.push_back("max_digits=" + std::to_string(*c.precision));
  if (truthy(c.scale)) options.push_back("decimal_places=" + std::to_string(*c.scale));
}

std::string assemble(const MetaColumn& c, const std::vector<std::string>& options, bool own_line) {
  auto def = type_def(c);
  if (options.empty()) return TemplateBuilder::_format_line_output(def, char_count(def) + 13);
  std::string text = def + (own_line ? " = Field(\n" : " = Field(") + join(options, ", ") + ")";
  return TemplateBuilder::_format_line_output(text, own_line ? 8 : char_count(def) + 13);
}

bool time_type(std::string_view type) { return type == "datetime" || type == "date" || type == "time"; }

std::string plural_name(const MetaForeignColumn& c) { return c.get_plural_name(c.constrained_name) + c.alias_index; }

json::value optional_json(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }
json::value optional_json(const std::optional<int>& v) { return v ? json::value(*v) : json::value(nullptr); }

std::optional<std::string> optional_text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  return std::string(it->value().as_string());
}

std::optional<int> optional_int(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  return static_cast<int>(it->value().to_number<std::int64_t>());
}

std::string text_of(const json::object& o, std::string_view key) { return std::string(o.at(key).as_string()); }

const json::object& object_of(const json::value& v, const char* filter) {
  if (!v.is_object()) throw korvantis::TypeError(std::string("filter ") + filter + " needs a column record");
  return v.get_object();
}

// ---- names ------------------------------------------------------------------

constexpr std::array<std::string_view, 35> kKeywords{
    "False", "None",   "True",    "and",      "as",     "assert", "async", "await",  "break",
    "class", "continue", "def",   "del",      "elif",   "else",   "except", "finally", "for",
    "from",  "global", "if",      "import",   "in",     "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",   "return",   "try",    "while",  "with",  "yield"};

// Code points that are certainly not letters: punctuation, symbols, spaces,
// controls, private use and unpaired surrogates.
bool non_letter(char32_t cp) {
  if (cp < 0x80) return true;  // ASCII is decided by the caller
  if (cp <= 0xBF) return cp != 0xAA && cp != 0xB5 && cp != 0xBA;
  if (cp == 0xD7 || cp == 0xF7) return true;
  struct Range {
    char32_t from, to;
  };
  static constexpr Range ranges[] = {
      {0x2000, 0x206F}, {0x20A0, 0x20FF}, {0x2190, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3000, 0x3004},
      {0x3008, 0x3020}, {0x3030, 0x3030}, {0x303D, 0x303D}, {0xD800, 0xF8FF}, {0xFE10, 0xFE6F},
      {0xFEFF, 0xFEFF}, {0xFF00, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65},
      {0xFFF0, 0xFFFF}, {0x1F000, 0x1FAFF}, {0xE0000, 0x10FFFF},
  };
  for (const auto& r : ranges) {
    if (cp >= r.from && cp <= r.to) return true;
  }
  return false;
}

// Decodes one UTF-8 code point at `i`; none for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) return std::nullopt;
  char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k <= extra; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((d & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF) return std::nullopt;
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// A name as it may appear in an error message: control characters escaped.
std::string shown(std::string_view name) { return MetaTable::literal_content(name); }

}  // namespace

// ---- construction ---------------------------------------------------------

TemplateBuilder::TemplateBuilder(const GeneratorConfig& config) : TemplateBuilder(config, TemplateBuilderOptions{}) {}

TemplateBuilder::TemplateBuilder(const GeneratorConfig& config, TemplateBuilderOptions options) {
  if (options.inspector) {
    _inspector = std::move(options.inspector);
    support_schema = options.support_schema;
  } else {
    auto& registry = DatabaseEngine::instance();
    _inspector = std::make_shared<EngineInspector>(registry.get_engine(config.sql_connector_name));
    support_schema = registry.support_schema(config.sql_connector_name);
  }
  _output_db_engine_name = config.sql_connector_name;
  _foreign_keys.clear();
  bool given = config.output_path && !config.output_path->empty();
  output = CoreUtil::get_path(fs::path(given ? *config.output_path : std::string("src/korvantis_generate")));
  _local_time = std::move(options.local_time);

  _env = std::make_unique<korvantis::jinja::Environment>(korvantis::jinja::EnvironmentOptions{
      .search_path = "templates", .trim_blocks = true, .lstrip_blocks = true, .keep_trailing_newline = true});
  _env->add_filter("format_column_base", [](const json::value& in, std::span<const json::value>) -> json::value {
    return json::value(format_column_base(column_from_json(in)));
  });
  _env->add_filter("format_column_response", [](const json::value& in, std::span<const json::value>) -> json::value {
    return json::value(format_column_response(column_from_json(in)));
  });
  _env->add_filter("format_column_database", [](const json::value& in, std::span<const json::value>) -> json::value {
    return json::value(format_column_table(column_from_json(in)));
  });
  _env->add_filter("format_column_parent", [](const json::value& in, std::span<const json::value>) -> json::value {
    return json::value(format_column_parent(relation_from_json(in)));
  });
  _env->add_filter("format_column_child", [](const json::value& in, std::span<const json::value>) -> json::value {
    return json::value(format_column_child(relation_from_json(in)));
  });
}

TemplateBuilder::~TemplateBuilder() = default;

std::tm TemplateBuilder::now() const {
  if (_local_time) return _local_time();
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// ---- reflection ------------------------------------------------------------

std::vector<std::string> TemplateBuilder::get_schema_names() {
  auto names = _inspector->get_schema_names();
  for (std::string_view drop : {"information_schema", "main"}) {
    auto it = std::find(names.begin(), names.end(), drop);
    if (it != names.end()) names.erase(it);
  }
  return names;
}

std::vector<std::string> TemplateBuilder::get_table_names(const std::string& schema_name) {
  _foreign_keys = {};
  return _inspector->get_table_names(schema_name);
}

std::vector<std::string> TemplateBuilder::get_view_names(const std::string& schema_name) {
  _foreign_keys = {};
  return _inspector->get_view_names(schema_name);
}

std::vector<ForeignKeyRecord>& TemplateBuilder::_get_foreign_keys(const std::string& schema_name) {
  if (!_foreign_keys.empty()) return _foreign_keys;
  for (const auto& table : get_table_names(schema_name)) {
    for (auto& fk : _inspector->get_foreign_keys(table, schema_name)) {
      _foreign_keys.push_back(ForeignKeyRecord{.key = std::move(fk), .table_name = table, .alias_index = ""});
    }
  }
  auto first_referred = [](const ForeignKeyRecord& r) -> const std::string& {
    if (r.key.referred_columns.empty()) {
      throw korvantis::ValueError("foreign key of table \"" + r.table_name + "\" has no referred columns");
    }
    return r.key.referred_columns.front();
  };
  for (std::size_t i = 0; i < _foreign_keys.size(); ++i) {
    auto& record = _foreign_keys[i];
    if (!record.alias_index.empty()) continue;
    int number = 1;
    for (std::size_t j = i + 1; j < _foreign_keys.size(); ++j) {
      auto& other = _foreign_keys[j];
      if (other.table_name != record.table_name || first_referred(other) != first_referred(record)) continue;
      other.alias_index = std::to_string(++number);
      logging.debug(other.table_name + " . " + first_referred(other) + " . " + other.alias_index);
    }
    if (number > 1) record.alias_index = "1";
  }
  return _foreign_keys;
}

std::unique_ptr<MetaTable> TemplateBuilder::get_table_meta(const std::string& table_name,
                                                           const std::string& schema_name) {
  default_factory = true;
  auto& foreign_keys = _get_foreign_keys(schema_name);
  return std::make_unique<MetaTable>(MetaTableArgs{.inspector = *_inspector,
                                                   .table_or_view_name = table_name,
                                                   .schema_name = schema_name,
                                                   .support_schema = support_schema,
                                                   .parent_foreign_keys = foreign_keys});
}

std::unique_ptr<MetaView> TemplateBuilder::get_view_meta(const std::string& view_name, const std::string& schema_name) {
  default_factory = false;
  const std::vector<ForeignKeyRecord> none;
  return std::make_unique<MetaView>(MetaTableArgs{.inspector = *_inspector,
                                                  .table_or_view_name = view_name,
                                                  .schema_name = schema_name,
                                                  .support_schema = support_schema,
                                                  .parent_foreign_keys = none});
}

// ---- field lines ------------------------------------------------------------

std::string TemplateBuilder::format_column_base(const MetaColumn& c) {
  std::vector<std::string> options;
  if (c.nullable) options.emplace_back("default=None");
  if (truthy(c.max_length)) options.push_back("max_length=" + std::to_string(*c.max_length));
  if (c.sa_type == "BigInteger") options.push_back("sa_type=" + *c.sa_type);
  add_digits(c, options);
  if (truthy(c.comment)) options.push_back(description(c));
  return assemble(c, options, false);
}

std::string TemplateBuilder::format_column_response(const MetaColumn& c) {
  std::vector<std::string> options;
  if (truthy(c.comment)) options.push_back(description(c));
  if (c.nullable) options.emplace_back("default=None");
  if (c.sa_type == "BigInteger") options.push_back("sa_type=" + *c.sa_type);
  return assemble(c, options, false);
}

std::string TemplateBuilder::format_column_table(const MetaColumn& c) { return format_column(c); }

std::string TemplateBuilder::format_column(const MetaColumn& c) {
  std::vector<std::string> options;
  if (c.nullable) options.emplace_back("default=None");
  if (c.is_primary) {
    // A date or time key keeps its time default only: one default factory per field.
    if (default_factory && !time_type(c.type)) {
      options.emplace_back("default_factory=get_primary_id");
      if (c.nullable) remove_option(options, "default=None");
    }
    options.emplace_back("primary_key=True");
  }
  const char* factory = c.type == "datetime" ? "default_factory=lambda: datetime.now()"
                        : c.type == "date"   ? "default_factory=lambda: datetime.now().date()"
                        : c.type == "time"   ? "default_factory=lambda: datetime.now().time()"
                                             : nullptr;
  if (factory) {
    options.emplace_back(factory);
    if (c.nullable) remove_option(options, "default=None");
  }
  if (truthy(c.max_length)) options.push_back("max_length=" + std::to_string(*c.max_length));
  if (c.nullable) options.emplace_back("nullable=True");
  add_digits(c, options);
  if (truthy(c.sa_type)) options.push_back("sa_type=" + *c.sa_type);
  if (truthy(c.comment)) options.push_back(description(c));
  if (c.foreign_key) {
    options.push_back("foreign_key=f\"{get_foreign_schema()}" + c.foreign_key->referred_table + "." +
                      c.foreign_key->referred_column + "\"");
  }
  return assemble(c, options, c.foreign_key != nullptr);
}

std::string TemplateBuilder::format_column_parent(const MetaForeignColumn& c) {
  return plural_name(c) + ": list[\"" + c.constrained_class + "\"] = Relationship(back_populates=\"" +
         MetaForeignColumn::get_property_name(c.constrained_column) + "\")";
}

std::string TemplateBuilder::format_column_child(const MetaForeignColumn& c) {
  return MetaForeignColumn::get_property_name(c.constrained_column) + ": \"" + c.referred_class +
         "\" = Relationship(back_populates=\"" + plural_name(c) + "\")";
}

std::string TemplateBuilder::_format_line_output(std::string_view source_text, std::size_t prefix_length) {
  if (source_text.empty()) return "";
  const std::size_t width = prefix_length > 10 ? 113 : 110;
  const std::string indent(prefix_length, ' ');
  std::vector<std::string> result;
  std::size_t start = 0;
  while (true) {
    auto end = source_text.find('\n', start);
    auto paragraph = source_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (strip(paragraph).empty()) {
      result.emplace_back();
    } else {
      // Segments end at commas, except commas inside a double-quoted literal.
      std::vector<std::string_view> segments;
      std::size_t from = 0;
      bool quoted = false;
      for (std::size_t i = 0; i < paragraph.size(); ++i) {
        char ch = paragraph[i];
        if (quoted && ch == '\\') {
          ++i;
        } else if (ch == '"') {
          quoted = !quoted;
        } else if (ch == ',' && !quoted) {
          segments.push_back(paragraph.substr(from, i + 1 - from));
          from = i + 1;
        }
      }
      if (from < paragraph.size()) segments.push_back(paragraph.substr(from));
      std::string current(strip(segments.front()));
      for (std::size_t k = 1; k < segments.size(); ++k) {
        auto segment = strip(segments[k]);
        if (char_count(current) + 1 + char_count(segment) > width) {
          result.push_back(rstrip(current));
          current = indent + std::string(segment);
        } else {
          current += " ";
          current += segment;
        }
      }
      if (!strip(current).empty()) result.push_back(rstrip(current));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (i == 0) {
      result[i] = lstrip(result[i]);
    } else if (!result[i].empty() && !result[i].starts_with(indent)) {
      result[i] = indent + lstrip(result[i]);
    }
  }
  return join(result, "\n");
}

// ---- records as JSON -------------------------------------------------------

namespace {

json::object relation_json(const MetaForeignColumn& c, const json::storage_ptr& sp) {
  json::object o(sp);
  o.reserve(10);
  o.emplace("schema_name", c.schema_name);
  o.emplace("alias_index", c.alias_index);
  o.emplace("constrained_table", c.constrained_table);
  o.emplace("constrained_class", c.constrained_class);
  o.emplace("constrained_column", c.constrained_column);
  o.emplace("constrained_name", c.constrained_name);
  o.emplace("referred_table", c.referred_table);
  o.emplace("referred_class", c.referred_class);
  o.emplace("referred_column", c.referred_column);
  o.emplace("referred_name", c.referred_name);
  return o;
}

json::object column_json(const MetaColumn& c, const json::storage_ptr& sp) {
  json::object o(sp);
  o.reserve(10);
  o.emplace("name", c.name);
  o.emplace("type", c.type);
  o.emplace("sa_type", optional_json(c.sa_type));
  o.emplace("nullable", c.nullable);
  o.emplace("is_primary", c.is_primary);
  o.emplace("comment", optional_json(c.comment));
  o.emplace("max_length", optional_json(c.max_length));
  o.emplace("precision", optional_json(c.precision));
  o.emplace("scale", optional_json(c.scale));
  if (c.foreign_key) {
    o.emplace("foreign_key", relation_json(*c.foreign_key, sp));
  } else {
    o.emplace("foreign_key", nullptr);
  }
  return o;
}

}  // namespace

json::object TemplateBuilder::to_json(const MetaForeignColumn& c) { return relation_json(c, {}); }

json::object TemplateBuilder::to_json(const MetaColumn& c) { return column_json(c, {}); }

MetaForeignColumn TemplateBuilder::relation_from_json(const json::value& value) {
  const auto& o = object_of(value, "format_column_parent/format_column_child");
  return MetaForeignColumn{.schema_name = text_of(o, "schema_name"),
                           .alias_index = text_of(o, "alias_index"),
                           .constrained_table = text_of(o, "constrained_table"),
                           .constrained_class = text_of(o, "constrained_class"),
                           .constrained_column = text_of(o, "constrained_column"),
                           .constrained_name = text_of(o, "constrained_name"),
                           .referred_table = text_of(o, "referred_table"),
                           .referred_class = text_of(o, "referred_class"),
                           .referred_column = text_of(o, "referred_column"),
                           .referred_name = text_of(o, "referred_name")};
}

MetaColumn TemplateBuilder::column_from_json(const json::value& value) {
  const auto& o = object_of(value, "format_column_*");
  MetaColumn c{.name = text_of(o, "name"),
               .type = text_of(o, "type"),
               .sa_type = optional_text(o, "sa_type"),
               .nullable = o.at("nullable").as_bool(),
               .is_primary = o.at("is_primary").as_bool(),
               .comment = optional_text(o, "comment"),
               .max_length = optional_int(o, "max_length"),
               .precision = optional_int(o, "precision"),
               .scale = optional_int(o, "scale")};
  if (auto it = o.find("foreign_key"); it != o.end() && !it->value().is_null()) {
    c.foreign_key = std::make_shared<MetaForeignColumn>(relation_from_json(it->value()));
  }
  return c;
}

// ---- rendering and the tree -------------------------------------------------

json::object TemplateBuilder::build_context(const MetaTable& m) const { return _build_context(m, {}); }

json::object TemplateBuilder::_build_context(const MetaTable& m, const json::storage_ptr& sp) const {
  auto columns = [&](const std::vector<MetaColumnPtr>& list) {
    json::array out(sp);
    out.reserve(list.size());
    for (const auto& c : list) out.emplace_back(column_json(*c, sp));
    return out;
  };
  auto relations = [&](const std::vector<std::shared_ptr<MetaForeignColumn>>& list) {
    json::array out(sp);
    out.reserve(list.size());
    for (const auto& c : list) out.emplace_back(relation_json(*c, sp));
    return out;
  };
  json::array imports(sp);
  for (const auto& line : m.entity_imports) imports.emplace_back(line);
  std::tm tm = now();
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &tm);
  json::object context(sp);
  context.reserve(16);
  context.emplace("file_name", m.file_name);
  context.emplace("class_name", m.class_name);
  context.emplace("table_or_view_name", m.table_or_view_name);
  context.emplace("base_columns", columns(m.base_columns));
  context.emplace("database_columns", columns(m.database_columns));
  context.emplace("response_columns", columns(m.response_columns));
  context.emplace("foreign_child_columns", relations(m.child_columns));
  context.emplace("foreign_parent_columns", relations(m.parent_columns));
  context.emplace("comment", m.comment && !m.comment->empty() ? *m.comment : std::string());
  context.emplace("table_args", m.table_args);
  context.emplace("schema_name", m.schema_name);
  context.emplace("generated_date", date);
  context.emplace("entity_imports", std::move(imports));
  context.emplace("db_engine_name", _output_db_engine_name);
  context.emplace("auth_role_name", m.schema_name);
  context.emplace("schema_name2", m.schema_name + ".");
  return context;
}

void TemplateBuilder::render_template(const MetaTable& meta_model, const std::string& template_name,
                                      const std::string& child_path) {
  auto tmpl = _env->get_template(template_name);
  check_names(meta_model);
  // One arena per render: the context is built, read once and dropped.
  auto text = tmpl->render(_build_context(meta_model, json::make_shared_resource<json::monotonic_resource>()));
  fs::path root = meta_model.schema_name.empty() ? output : output / meta_model.schema_name;
  _save_to_file(text, root / "generate" / child_path, meta_model.file_name);
  save_init_file(meta_model);
}

void TemplateBuilder::save_init_file(const MetaTable& meta_model) {
  fs::path root = meta_model.schema_name.empty() ? output : output / meta_model.schema_name;
  auto init = init_file_text(now().tm_year + 1900, meta_model.schema_name, _output_db_engine_name);
  if (!fs::exists(root / "__init__.py")) _save_to_file(init, root, "__init__");
  auto marker = marker_text(now().tm_year + 1900);
  _write_marker(root / "generate", marker);
  for (const char* child : {"controller_table", "controller_view"}) {
    if (fs::exists(root / "generate" / child)) _write_marker(root / "generate" / child, marker);
  }
}

void TemplateBuilder::_write_marker(const fs::path& folder, const std::string& text) {
  auto it = _markers.find(folder);
  if (it != _markers.end() && it->second == text && fs::exists(folder / "__init__.py")) return;
  _save_to_file(text, folder, "__init__");
  _markers[folder] = text;
}

void TemplateBuilder::_save_to_file(std::string_view content, const fs::path& save_path, const std::string& file_name) {
  fs::create_directories(save_path);
  fs::path path = save_path / (file_name + ".py");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw fs::filesystem_error("cannot open for writing", path, std::error_code(errno, std::generic_category()));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw fs::filesystem_error("cannot write", path, std::error_code(errno, std::generic_category()));
}

std::string TemplateBuilder::init_file_text(int year, std::string_view schema_view, std::string_view engine_view) {
  const std::string schema(schema_view);
  const std::string engine = MetaTable::literal_content(engine_view);
  const std::string schema_literal = MetaTable::literal_content(schema_view);
  std::string t;
  t += "#!/usr/bin/env python3\n";
  t += "# -*- coding:utf-8 -*-\n";
  t += "# Korvantis code generator, " + std::to_string(year) + "\n";
  t += "\n";
  t += "from sqlalchemy.orm import registry\n";
  t += "from sqlmodel import SQLModel\n";
  t += "\n";
  t += "from korvantis_core import DatabaseEngine, RunningConfig\n";
  t += "\n";
  t += schema + "_registry = registry()\n";
  t += "\n";
  t += "\n";
  t += "class RegistryModel(SQLModel, registry=" + schema + "_registry):\n";
  t += "    ...\n";
  t += "    \n";
  t += "    \n";
  t += "# 用于 Controller \n";
  t += "def get_engine_name():\n";
  t += "    return RunningConfig.get_engine_name(\"" + engine + "\", \"" + schema_literal + "\")\n";
  t += "    \n";
  t += "\n";
  t += "# noinspection DuplicatedCode\n";
  t += "setattr(" + schema + "_registry, \"engine_name\", get_engine_name())\n";
  t += "\n";
  t += "\n";
  t += "# 用于 Controller \n";
  t += "def get_schema_name():\n";
  t += "    return RunningConfig.get_controller_schema(\"" + schema_literal + "\")\n";
  t += "\n";
  t += "\n";
  t += "# SQLModel 类: __table_args__ = {\"schema\": \"用于这里\"}\n";
  t += "def get_table_schema():\n";
  t += "    if DatabaseEngine().support_schema(name=get_engine_name()):\n";
  t += "        return RunningConfig.get_sqlmodel_schema(\"" + schema_literal + "\")\n";
  t += "    return \"\"\n";
  t += "    \n";
  t += "    \n";
  t += "# SQLModel 类: foreign_key= 用于这里 -> schema_name.t_table_name.field_id\"\n";
  t += "def get_foreign_schema():\n";
  t += "    table_schema = get_table_schema()\n";
  t += "    return table_schema + \".\" if table_schema else \"\"          \n";
  t += " ";
  return t;
}

std::string TemplateBuilder::marker_text(int year) {
  return "#!/usr/bin/env python3\n# -*- coding:utf-8 -*-\n# Korvantis code generator, " + std::to_string(year) +
         "\n\n# 不要删除这个空文件， yaml配置文件中 routers 节点 自动加载路由、模块 需要文件夹类型为包 \n";
}

// ---- name checks -------------------------------------------------------------

bool TemplateBuilder::is_identifier(std::string_view name) {
  if (name.empty()) return false;
  if (std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end()) return false;
  std::size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    auto cp = next_code_point(name, i);
    if (!cp) return false;
    if (*cp < 0x80) {
      char c = static_cast<char>(*cp);
      bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      bool digit = c >= '0' && c <= '9';
      if (!(letter || (digit && !first))) return false;
    } else if (non_letter(*cp)) {
      return false;
    }
    first = false;
  }
  return true;
}

void TemplateBuilder::check_names(const MetaTable& m) {
  const std::string where = " (" + std::string(dynamic_cast<const MetaView*>(&m) ? "view" : "table") + " \"" +
                            shown(m.table_or_view_name) + "\" of schema \"" + shown(m.schema_name) + "\")";
  auto refuse = [&](const std::string& what, std::string_view name) {
    throw korvantis::ValueError("refused " + what + " name \"" + shown(name) + "\"" + where +
                                ": not an identifier of the generated source, or leaves the output folder");
  };
  if (!m.schema_name.empty() && !is_identifier(m.schema_name)) refuse("schema", m.schema_name);
  const char* kind = dynamic_cast<const MetaView*>(&m) ? "view" : "table";
  if (!is_identifier(m.table_or_view_name)) refuse(kind, m.table_or_view_name);
  if (!is_identifier(m.class_name)) refuse("class", m.class_name);
  for (const auto& c : m._columns) {
    if (!is_identifier(c->name)) refuse("column", c->name);
  }
  auto relation = [&](const MetaForeignColumn& r) {
    for (const auto* table : {&r.constrained_table, &r.referred_table}) {
      if (!is_identifier(*table)) refuse("related table", *table);
    }
    for (const auto* cls : {&r.constrained_class, &r.referred_class}) {
      if (!is_identifier(*cls)) refuse("related class", *cls);
    }
    if (!is_identifier(r.constrained_column)) refuse("foreign-key column", r.constrained_column);
    if (!is_identifier(r.referred_column)) refuse("referred column", r.referred_column);
    auto property = MetaForeignColumn::get_property_name(r.constrained_column);
    if (!is_identifier(property)) refuse("relation attribute", property);
    auto plural = plural_name(r);
    if (!is_identifier(plural)) refuse("relation attribute", plural);
  };
  for (const auto& r : m.child_columns) relation(*r);
  for (const auto& r : m.parent_columns) relation(*r);
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.generate.source_emitter", [](korvantis::modules::Module&) {
  korvantis_core::Logger_::instance();
});
