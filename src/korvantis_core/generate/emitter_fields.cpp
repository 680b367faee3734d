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
  add_alias(c, options);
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
  if (!c.field_name.empty()) {
    // The table column keeps the database's name.
    options.push_back("sa_column_kwargs={\"name\": \"" + MetaTable::literal_content(c.name) + "\"}");
  }
  add_alias(c, options);
  if (c.foreign_key && !c.foreign_key->referred_schema.empty()) {
    // A parent in another schema: that schema, not this module's.
    const auto& key = *c.foreign_key;
    options.push_back("foreign_key=\"" +
                      MetaTable::literal_content(key.referred_schema + "." + key.referred_table + "." +
                                                 key.referred_column) +
                      "\"");
  } else if (c.foreign_key) {
    options.push_back("foreign_key=f\"{get_foreign_schema()}" + c.foreign_key->referred_table + "." +
                      c.foreign_key->referred_column + "\"");
  }
  return assemble(c, options, c.foreign_key != nullptr);
}

std::string TemplateBuilder::format_column_parent(const MetaForeignColumn& c) {
  return plural_name(c) + ": list[\"" + c.constrained_class + "\"] = Relationship(back_populates=\"" +
         property_name(c) + "\")";
}

std::string TemplateBuilder::format_column_child(const MetaForeignColumn& c) {
  return property_name(c) + ": \"" + c.referred_class +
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

}  // namespace korvantis_core
