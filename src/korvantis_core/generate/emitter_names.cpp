// TemplateBuilder's name checks: every name that becomes an identifier or a
// path of the generated source must be an identifier of that language.
#include <korvantis_core/generate/source_emitter.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/utf8.hpp>
#include <korvantis_core/generate/detail/emitter_shared.hpp>

namespace korvantis_core {

using detail::plural_name;
using detail::property_name;

namespace {

// The array size must match the number of listed words. is_identifier refuses each one, and
// _name_relations turns a wanted relation name found here into the name followed by "_".
constexpr std::array<std::string_view, 35> kKeywords{
    "False", "None",   "True",    "and",      "as",     "assert", "async", "await",  "break",
    "class", "continue", "def",   "del",      "elif",   "else",   "except", "finally", "for",
    "from",  "global", "if",      "import",   "in",     "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",   "return",   "try",    "while",  "with",  "yield"};

// Code points that are certainly not letters: punctuation, symbols, spaces,
// controls and private use (surrogates never decode).
bool non_letter(char32_t cp) {
  if (cp < 0x80) return true;  // ASCII is decided by the caller
  // Below 0xBF, every code point counts as a non-letter except the three listed, which are
  // accepted.
  if (cp <= 0xBF) return cp != 0xAA && cp != 0xB5 && cp != 0xBA;
  if (cp == 0xD7 || cp == 0xF7) return true;
  struct Range {
    char32_t from, to;
  };
  // A code point outside all these ranges passes as a possible letter. The list only has to catch
  // non-letters for certain, and the NFKC check in is_identifier still applies afterwards.
  static constexpr Range ranges[] = {
      {0x2000, 0x206F}, {0x20A0, 0x20FF}, {0x2190, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3000, 0x3004},
      {0x3008, 0x3020}, {0x3030, 0x3030}, {0x303D, 0x303D}, {0xD800, 0xF8FF}, {0xFE10, 0xFE6F},
      {0xFEFF, 0xFEFF}, {0xFF00, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65},
      {0xFFF0, 0xFFFF}, {0x1F000, 0x1FAFF}, {0xE0000, 0x10FFFF},
  };
  // This is a linear scan that returns on the first containing range, so the order of the ranges
  // does not affect the result.
  for (const auto& r : ranges) {
    if (cp >= r.from && cp <= r.to) return true;
  }
  return false;
}

// A name as it may appear in an error message: control characters escaped.
std::string shown(std::string_view name) { return MetaTable::literal_content(name); }

}  // namespace

bool TemplateBuilder::is_keyword(std::string_view name) {
  return std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end();
}

// Refuses empty names and keywords, then walks the name one code point at a time. ASCII must be a
// letter or "_", or a digit after the first code point. Example: "x2" passes; "2x" fails on "2";
// "a-b" fails on "-".
bool TemplateBuilder::is_identifier(std::string_view name) {
  if (name.empty() || is_keyword(name)) return false;
  std::size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    char32_t cp = 0;
    // Invalid UTF-8 refuses the name. The loop relies on decode moving i past each sequence, or it
    // would not end.
    if (!korvantis::utf8::decode(name, i, cp)) return false;
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      bool digit = c >= '0' && c <= '9';
      if (!(letter || (digit && !first))) return false;
    } else if (non_letter(cp)) {
      return false;
    }
    // Cleared after any first code point, ASCII or not, so a digit is allowed after a leading
    // non-ASCII letter.
    first = false;
  }
  // The generated language reads identifiers in NFKC form: a name it would
  // change imports another module and names another attribute.
  return MetaTable::is_nfkc_stable(name);
}

// Throws ValueError on the first bad name, in this order: schema, table or view, class, columns,
// relations, foreign keys, key attributes. Each message carries the same where suffix.
void TemplateBuilder::check_names(const MetaTable& m) {
  // The dynamic_cast only picks "view" or "table" for the message. Names are escaped through shown
  // so control characters do not reach the error text.
  const std::string where = " (" + std::string(dynamic_cast<const MetaView*>(&m) ? "view" : "table") + " \"" +
                            shown(m.table_or_view_name) + "\" of schema \"" + shown(m.schema_name) + "\")";
  auto refuse = [&](const std::string& what, std::string_view name) {
    throw korvantis::ValueError("refused " + what + " name \"" + shown(name) + "\"" + where +
                                ": not an identifier of the generated source, or leaves the output folder");
  };
  // An empty schema name is skipped. Every other name must be non-empty, because is_identifier
  // refuses "".
  if (!m.schema_name.empty() && !is_identifier(m.schema_name)) refuse("schema", m.schema_name);
  const char* kind = dynamic_cast<const MetaView*>(&m) ? "view" : "table";
  if (!is_identifier(m.table_or_view_name)) refuse(kind, m.table_or_view_name);
  if (!is_identifier(m.class_name)) refuse("class", m.class_name);
  for (const auto& c : m._columns) {
    if (!is_identifier(c->name)) refuse("column", c->name);
  }
  // Checks both ends of a relation, including the derived property and plural names. These become
  // attribute names in the generated classes.
  auto relation = [&](const MetaForeignColumn& r) {
    for (const auto* table : {&r.constrained_table, &r.referred_table}) {
      if (!is_identifier(*table)) refuse("related table", *table);
    }
    for (const auto* cls : {&r.constrained_class, &r.referred_class}) {
      if (!is_identifier(*cls)) refuse("related class", *cls);
    }
    if (!is_identifier(r.constrained_column)) refuse("foreign-key column", r.constrained_column);
    if (!is_identifier(r.referred_column)) refuse("referred column", r.referred_column);
    auto property = property_name(r);
    if (!is_identifier(property)) refuse("relation attribute", property);
    auto plural = plural_name(r);
    if (!is_identifier(plural)) refuse("relation attribute", plural);
  };
  // Child and parent relations go through the same checks.
  for (const auto& r : m.child_columns) relation(*r);
  for (const auto& r : m.parent_columns) relation(*r);
  // Every name a key literal or a relation option writes, composite keys
  // and keys into other schemas included.
  for (const auto& fk : m._child_foreign_keys) {
    for (const auto& c : fk.key.constrained_columns) {
      if (!is_identifier(c)) refuse("foreign-key column", c);
    }
    for (const auto& c : fk.key.referred_columns) {
      if (!is_identifier(c)) refuse("referred column", c);
    }
    if (!is_identifier(fk.key.referred_table)) refuse("related table", fk.key.referred_table);
    // An absent or empty referred schema is skipped, like an empty schema name above.
    if (fk.key.referred_schema && !fk.key.referred_schema->empty() && !is_identifier(*fk.key.referred_schema)) {
      refuse("related schema", *fk.key.referred_schema);
    }
  }
  // These are the attribute names that relation_options writes into foreign_keys and remote_side
  // lists.
  for (const auto& list : {&m.child_columns, &m.parent_columns}) {
    for (const auto& r : *list) {
      for (const auto* attributes : {&r->constrained_attributes, &r->referred_attributes}) {
        for (const auto& a : *attributes) {
          if (!is_identifier(a)) refuse("key attribute", a);
        }
      }
    }
  }
}

}  // namespace korvantis_core
