// TemplateBuilder's field lines: the format_column_* filters that write one
// field or relation of a generated class, and the wrapping of long lines.
#include <korvantis_core/generate/source_emitter.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvantis_core/generate/detail/emitter_shared.hpp>

namespace korvantis_core {

using detail::join;
using detail::plural_name;
using detail::property_name;

namespace {

bool truthy(const std::optional<int>& v) { return v && *v != 0; }
bool truthy(const std::optional<std::string>& v) { return v && !v->empty(); }

std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Only space and tab, not ascii::is_space: other control bytes in a line are kept.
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

void remove_option(std::vector<std::string>& options, std::string_view option) {
  auto it = std::find(options.begin(), options.end(), option);
  if (it != options.end()) options.erase(it);
}

std::string type_def(const MetaColumn& c) {
  return c.attribute() + ": " + (c.nullable ? "Optional[" + c.type + "]" : c.type);
}

// A column under another attribute name keeps its name as the JSON field name.
void add_alias(const MetaColumn& c, std::vector<std::string>& options) {
  if (!c.field_name.empty()) options.push_back("alias=\"" + MetaTable::literal_content(c.name) + "\"");
}

std::string description(const MetaColumn& c) {
  return "description=\"" + MetaTable::literal_content(c.comment.value_or("")) + "\"";
}

void add_digits(const MetaColumn& c, std::vector<std::string>& options) {
  if (!truthy(c.sa_type) || c.sa_type->find("Numeric") == std::string::npos || c.sa_type->starts_with("ARRAY(")) {
    return;
  }
  if (truthy(c.precision)) options.push_back("max_digits=" + std::to_string(*c.precision));
  if (truthy(c.scale)) options.push_back("decimal_places=" + std::to_string(*c.scale));
}

std::string assemble(const MetaColumn& c, const std::vector<std::string>& options, bool own_line) {
  auto def = type_def(c);
  if (options.empty()) return TemplateBuilder::_format_line_output(def, char_count(def) + 13);
  std::string text = def + (own_line ? " = Field(\n" : " = Field(") + join(options, ", ") + ")";
  return TemplateBuilder::_format_line_output(text, own_line ? 8 : char_count(def) + 13);
}

}  // namespace

std::string TemplateBuilder::format_column_base(const MetaColumn& c) {
  std::vector<std::string> options;
  if (c.nullable) options.emplace_back("default=None");
  if (truthy(c.max_length)) options.push_back("max_length=" + std::to_string(*c.max_length));
  if (c.sa_type == "BigInteger") options.push_back("sa_type=" + *c.sa_type);
  add_digits(c, options);
  if (truthy(c.comment)) options.push_back(description(c));
  add_alias(c, options);
  return assemble(c, options, false);
}

std::string TemplateBuilder::format_column_response(const MetaColumn& c) {
  std::vector<std::string> options;
  if (truthy(c.comment)) options.push_back(description(c));
  if (c.nullable) options.emplace_back("default=None");
  if (c.sa_type == "BigInteger") options.push_back("sa_type=" + *c.sa_type);
  // A response is read from a row by JSON name first: a name the row object
  // has itself (metadata, Config, _x) would read the ORM's attribute, so such
  // a column answers under its attribute name.
  if (!MetaTable::is_reserved_name(c.name)) add_alias(c, options);
  return assemble(c, options, false);
}

std::string TemplateBuilder::format_column_table(const MetaColumn& c) { return format_column(c); }

std::string TemplateBuilder::format_column(const MetaColumn& c) {
  std::vector<std::string> options;
  if (c.nullable) options.emplace_back("default=None");
  if (c.is_primary) {
    // Date and time keys keep their time default below.
    const char* key_factory = c.key_factory();
    if (default_factory && key_factory) {
      options.emplace_back(key_factory);
      if (c.nullable) remove_option(options, "default=None");
    }
    options.emplace_back("primary_key=True");
  }
  if (const char* factory = c.time_factory()) {
    options.emplace_back(factory);
    if (c.nullable) remove_option(options, "default=None");
  }
  if (truthy(c.max_length)) options.push_back("max_length=" + std::to_string(*c.max_length));
  if (c.nullable) options.emplace_back("nullable=True");
  if (c.unique) options.emplace_back("unique=True");
  add_digits(c, options);
  if (c.sa_type == "Numeric" && truthy(c.precision)) {
    // The column's own digits: without them SQLite reads ten decimal places,
    // more than the field's decimal_places allow.
    options.push_back("sa_type=Numeric(" + std::to_string(*c.precision) + ", " + std::to_string(c.scale.value_or(0)) +
                      ")");
  } else if (truthy(c.sa_type)) {
    options.push_back("sa_type=" + *c.sa_type);
  }
  if (truthy(c.comment)) options.push_back(description(c));
  std::vector<std::string> column_options;
  // The table column keeps the database's name.
  if (!c.field_name.empty()) column_options.push_back("\"name\": \"" + MetaTable::literal_content(c.name) + "\"");
  // SQLAlchemy makes a numeric key without a default an auto-incremented
  // integer column.
  if (c.is_primary && c.type == "Decimal") column_options.emplace_back("\"autoincrement\": False");
  if (!column_options.empty()) options.push_back("sa_column_kwargs={" + join(column_options, ", ") + "}");
  // What the database writes itself: inserts and updates leave the column
  // out, and create_all() makes it as the database has it.
  if (c.identity == "always") {
    options.emplace_back("sa_column_args=[Identity(always=True)]");
  } else if (!c.identity.empty()) {
    options.emplace_back("sa_column_args=[Identity()]");
  } else if (c.computed) {
    options.push_back("sa_column_args=[Computed(\"" + MetaTable::literal_content(*c.computed) + "\", persisted=True)]");
  }
  add_alias(c, options);
  // A key of several columns, or into another schema, is a constraint of
  // the table arguments.
  const bool column_key = c.foreign_key && c.foreign_key->constrained_attributes.size() < 2 &&
                          c.foreign_key->referred_schema.empty();
  if (column_key) {
    options.push_back("foreign_key=" + MetaTable::key_literal(c.foreign_key->referred_table, c.foreign_key->referred_column));
  }
  return assemble(c, options, column_key);
}

namespace {

// "[Class.a, Class.b]": columns of a relation as SQLAlchemy evaluates them.
std::string attribute_list(const std::string& class_name, const std::vector<std::string>& attributes,
                           const std::string& single) {
  std::vector<std::string> items;
  for (const auto& a : attributes.empty() ? std::vector<std::string>{single} : attributes) {
    items.push_back(class_name + "." + a);
  }
  return "[" + join(items, ", ") + "]";
}

// The relation's options SQLAlchemy cannot find alone: which key it stands
// for when the child has several to one parent, and for a table referring
// to itself, which side is the parent.
std::string relation_options(const MetaForeignColumn& c, bool child) {
  std::vector<std::string> options;
  if (c.shared_parent) {
    options.push_back("\"foreign_keys\": \"" +
                      attribute_list(c.constrained_class, c.constrained_attributes, c.constrained_column) + "\"");
  }
  if (child && !c.referred_table.empty() && c.constrained_table == c.referred_table) {
    options.push_back("\"remote_side\": \"" +
                      attribute_list(c.referred_class, c.referred_attributes, c.referred_column) + "\"");
  }
  return options.empty() ? std::string() : ", sa_relationship_kwargs={" + join(options, ", ") + "}";
}

}  // namespace

std::string TemplateBuilder::format_column_parent(const MetaForeignColumn& c) {
  return plural_name(c) + ": list[\"" + c.constrained_class + "\"] = Relationship(back_populates=\"" +
         property_name(c) + "\"" + relation_options(c, false) + ")";
}

std::string TemplateBuilder::format_column_child(const MetaForeignColumn& c) {
  return property_name(c) + ": \"" + c.referred_class +
         "\" = Relationship(back_populates=\"" + plural_name(c) + "\"" + relation_options(c, true) + ")";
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

}  // namespace korvantis_core
