/*
 * Turns model text into sections and typed definitions. logical_lines joins continued lines and
 * numbers them. read_sections routes each "key = value" line to the section opened last, found
 * through the kSections table and a member pointer, and rejects repeated headers and keys. The
 * build functions then check and convert each section: token lists, role arities, one of four
 * fixed effects and the compiled matcher. Each fault is a ModelError with the line, or 0 for a
 * missing section. build_matcher rethrows the matcher's invalid_argument under the 'm' line.
 */
#include <korvantis/policy/detail/model_text.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>

#include <korvantis/base/ascii.hpp>

namespace korvantis::policy::detail {

namespace {

std::string trim(std::string_view s) { return std::string(korvantis::ascii::trim(s)); }

// The same identifier rule as the matcher's tokenizer, so every defined token can be written as
// r.<token> or p.<token>.
bool valid_name(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Reads the first character, so callers pass only non-empty text.
bool is_comment(std::string_view trimmed) { return trimmed[0] == '#' || trimmed[0] == ';'; }

struct Section {
  char letter;  // the first letter of its keys
  // Member pointer choosing which vector of ModelSections receives the section's entries.
  std::vector<ModelEntry> ModelSections::*entries;
};

// Each section has its own letter, so the letter also serves as the key when read_sections tracks
// which headers were seen.
const std::map<std::string, Section, std::less<>> kSections{
    {"request_definition", {'r', &ModelSections::request}},
    {"policy_definition", {'p', &ModelSections::policy}},
    {"role_definition", {'g', &ModelSections::role}},
    {"policy_effect", {'e', &ModelSections::effect}},
    {"matchers", {'m', &ModelSections::matchers}}};

struct LogicalLine {
  std::string text;
  int line;  // where it starts
};

// Physical lines, with a line ending in '\' joined to the next; a comment never continues.
std::vector<LogicalLine> logical_lines(std::string_view text) {
  std::vector<LogicalLine> out;
  std::string pending;
  int pending_line = 0;
  int line_no = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string raw(text.substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (pending.empty()) pending_line = line_no;
    std::string t = trim(raw);
    if (!t.empty() && t.back() == '\\' && !is_comment(t)) {
      pending += t.substr(0, t.size() - 1) + " ";
      continue;
    }
    out.push_back({pending + raw, pending_line});
    pending.clear();
  }
  // Text whose last line ends in '\' still yields that pending line.
  if (!pending.empty()) out.push_back({std::move(pending), pending_line});
  return out;
}

// `[name]` (trimmed, starting with '['): the section it opens.
const Section& open_section(const std::string& s, int line, const std::string& source,
                            std::map<char, int>& opened) {
  // The name inside the brackets is trimmed, so "[ matchers ]" opens [matchers].
  if (s.back() != ']') throw ModelError(source, line, "unclosed section header '" + s + "'");
  std::string name = trim(std::string_view(s).substr(1, s.size() - 2));
  auto it = kSections.find(name);
  if (it == kSections.end()) throw ModelError(source, line, "unknown section [" + name + "]");
  // emplace fails when the letter was already recorded, which means the section header appeared
  // before.
  if (!opened.emplace(it->second.letter, line).second) {
    throw ModelError(source, line, "section [" + name + "] appears twice");
  }
  return it->second;
}

// `key = value` (trimmed) in the section whose keys start with `letter`.
ModelEntry read_entry(const std::string& s, int line, char letter, const std::string& source) {
  // Splits at the first '=' only, so "m = r.a == p.a" yields key "m" and value "r.a == p.a".
  std::size_t eq = s.find('=');
  if (eq == std::string::npos) throw ModelError(source, line, "expected 'key = value'");
  std::string key = trim(std::string_view(s).substr(0, eq));
  std::string value = trim(std::string_view(s).substr(eq + 1));
  // The key must be a valid name starting with the section's letter: "p2" belongs in
  // policy_definition, "x" does not.
  if (!valid_name(key) || key[0] != letter) {
    throw ModelError(
        source, line,
        "key '" + key + "' does not belong in this section (keys start with '" + std::string(1, letter) + "')");
  }
  if (value.empty()) throw ModelError(source, line, "'" + key + "' has no value");
  return {std::move(key), std::move(value), line};
}

std::vector<std::string> split_tokens(const std::string& value, const std::string& source, int line,
                                      const std::string& key) {
  std::vector<std::string> out;
  std::stringstream in(value);
  std::string item;
  // A trailing comma adds no item, but an empty item between commas fails valid_name.
  while (std::getline(in, item, ',')) {
    std::string t = trim(item);
    if (!valid_name(t)) throw ModelError(source, line, "bad token '" + t + "' in " + key);
    if (std::find(out.begin(), out.end(), t) != out.end()) {
      throw ModelError(source, line, "token '" + t + "' appears twice in " + key);
    }
    out.push_back(std::move(t));
  }
  if (out.empty()) throw ModelError(source, line, key + " has no tokens");
  return out;
}

// Builders run alone (in tests) may see a required section empty.
void require(const std::vector<ModelEntry>& entries, const char* name, const std::string& source) {
  if (entries.empty()) throw ModelError(source, 0, std::string("missing section [") + name + "]");
}

}  // namespace

// Blank and comment lines are skipped anywhere; any other line before the first header is an
// error. Duplicate keys are checked only within the same section.
ModelSections read_sections(std::string_view text, const std::string& source) {
  ModelSections sections;
  std::map<char, int> opened;  // letter -> header line
  const Section* current = nullptr;
  for (const auto& [text_line, line] : logical_lines(text)) {
    std::string s = trim(text_line);
    if (s.empty() || is_comment(s)) continue;
    if (s.front() == '[') {
      current = &open_section(s, line, source, opened);
      continue;
    }
    if (!current) throw ModelError(source, line, "line outside any section");
    ModelEntry entry = read_entry(s, line, current->letter, source);
    auto& entries = sections.*(current->entries);
    for (const auto& e : entries) {
      if (e.key == entry.key) throw ModelError(source, line, "'" + entry.key + "' is defined twice");
    }
    entries.push_back(std::move(entry));
  }
  return sections;
}

// role_definition is not required, since a model may have no roles.
void require_sections(const ModelSections& sections, const std::string& source) {
  require(sections.request, "request_definition", source);
  require(sections.policy, "policy_definition", source);
  require(sections.effect, "policy_effect", source);
  require(sections.matchers, "matchers", source);
}

std::vector<std::string> build_request(const std::vector<ModelEntry>& entries, const std::string& source) {
  require(entries, "request_definition", source);
  // Exactly one entry, keyed "r"; an "r2" entry is rejected.
  if (entries.size() != 1 || entries[0].key != "r") {
    throw ModelError(source, entries[0].line, "request_definition must define 'r' only");
  }
  return split_tokens(entries[0].value, source, entries[0].line, "r");
}

// Several policy types such as "p" and "p2" may coexist, kept in file order; only "p" is required,
// with its absence reported at the first entry's line.
PolicyTypes build_policies(const std::vector<ModelEntry>& entries, const std::string& source) {
  require(entries, "policy_definition", source);
  PolicyTypes out;
  for (const auto& e : entries) out.emplace_back(e.key, split_tokens(e.value, source, e.line, e.key));
  if (std::none_of(out.begin(), out.end(), [](const auto& p) { return p.first == "p"; })) {
    throw ModelError(source, entries[0].line, "policy_definition must define 'p'");
  }
  return out;
}

// Stores the count of '_' parts as the arity: "_, _, _" gives 3. No entries give an empty list.
RoleTypes build_roles(const std::vector<ModelEntry>& entries, const std::string& source) {
  RoleTypes out;
  for (const auto& e : entries) {
    std::vector<std::string> parts;
    std::stringstream in(e.value);
    std::string item;
    while (std::getline(in, item, ',')) parts.push_back(trim(item));
    bool underscores = std::all_of(parts.begin(), parts.end(), [](const std::string& s) { return s == "_"; });
    if (!underscores || parts.size() < 2 || parts.size() > 3) {
      throw ModelError(source, e.line, "role definition '" + e.key + "' must be '_, _' or '_, _, _'");
    }
    out.emplace_back(e.key, parts.size());
  }
  return out;
}

Effect build_effect(const std::vector<ModelEntry>& entries, const std::string& source) {
  require(entries, "policy_effect", source);
  // With more than one entry, the error points at the second.
  if (entries.size() != 1) throw ModelError(source, entries[1].line, "policy_effect must define one effect");
  std::string s;
  // All whitespace is dropped before comparing, so "some(where (p.eft == allow))" matches the
  // first form.
  for (char c : entries[0].value) {
    if (!korvantis::ascii::is_space(c)) s += c;
  }
  if (s == "some(where(p.eft==allow))") return Effect::kAllowOverride;
  if (s == "!some(where(p.eft==deny))") return Effect::kDenyOverride;
  if (s == "some(where(p.eft==allow))&&!some(where(p.eft==deny))") return Effect::kAllowAndDeny;
  if (s == "priority(p.eft)||deny") return Effect::kPriority;
  throw ModelError(source, entries[0].line, "unsupported policy effect '" + entries[0].value + "'");
}

BuiltMatcher build_matcher(const std::vector<ModelEntry>& entries, const std::string& source,
                           const std::vector<std::string>& request, const std::vector<std::string>& policy,
                           const RoleTypes& roles) {
  require(entries, "matchers", source);
  // Other keys such as "m2" are accepted by the reader but not compiled.
  auto m = std::find_if(entries.begin(), entries.end(), [](const ModelEntry& e) { return e.key == "m"; });
  if (m == entries.end()) throw ModelError(source, entries[0].line, "matchers must define 'm'");
  try {
    return {m->value, Matcher(m->value, request, policy, roles)};
  } catch (const std::invalid_argument& e) {
    // The column in the message counts within the joined logical line when the matcher was
    // continued over several lines.
    throw ModelError(source, m->line, e.what());
  }
}

}  // namespace korvantis::policy::detail
