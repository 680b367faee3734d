#include <korvantis/policy/model.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <korvantis/base/ascii.hpp>
#include <korvantis/policy/detail/matcher.hpp>

namespace korvantis::policy {

struct Model::Impl {
  std::string source;
  std::vector<std::string> request;
  std::vector<std::pair<std::string, std::vector<std::string>>> policies;  // file order
  std::vector<std::pair<std::string, std::size_t>> roles;                  // file order
  Effect effect = Effect::kAllowOverride;
  std::string matcher_text;
  std::optional<std::size_t> eft_index;
  std::optional<detail::Matcher> matcher;
};

namespace {

std::string trim(std::string_view s) { return std::string(korvantis::ascii::trim(s)); }

struct Entry {
  std::string value;
  int line;
};

bool valid_name(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::vector<std::string> split_tokens(const std::string& value, const std::string& source, int line,
                                      const std::string& key) {
  std::vector<std::string> out;
  std::stringstream in(value);
  std::string item;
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

std::optional<Effect> parse_effect(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (!korvantis::ascii::is_space(c)) s += c;
  }
  if (s == "some(where(p.eft==allow))") return Effect::kAllowOverride;
  if (s == "!some(where(p.eft==deny))") return Effect::kDenyOverride;
  if (s == "some(where(p.eft==allow))&&!some(where(p.eft==deny))") return Effect::kAllowAndDeny;
  if (s == "priority(p.eft)||deny") return Effect::kPriority;
  return std::nullopt;
}

const std::map<std::string, char> kSections{{"request_definition", 'r'},
                                            {"policy_definition", 'p'},
                                            {"role_definition", 'g'},
                                            {"policy_effect", 'e'},
                                            {"matchers", 'm'}};

}  // namespace

Model::Model(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Model Model::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot read the model file", path,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return from_text(buffer.str(), path.string());
}

Model Model::from_text(std::string_view text, std::string source) {
  auto impl = std::make_shared<Impl>();
  impl->source = source;
  // section letter -> key -> value
  std::map<char, std::vector<std::pair<std::string, Entry>>> sections;
  std::map<char, int> section_lines;
  char current = 0;
  std::string pending;
  int pending_line = 0;
  int line_no = 0;
  std::size_t pos = 0;
  auto take = [&](std::string logical, int line) {
    std::string s = trim(logical);
    if (s.empty() || s[0] == '#' || s[0] == ';') return;
    if (s.front() == '[') {
      if (s.back() != ']') throw ModelError(source, line, "unclosed section header '" + s + "'");
      std::string name = trim(std::string_view(s).substr(1, s.size() - 2));
      auto it = kSections.find(name);
      if (it == kSections.end()) throw ModelError(source, line, "unknown section [" + name + "]");
      if (section_lines.count(it->second)) throw ModelError(source, line, "section [" + name + "] appears twice");
      current = it->second;
      section_lines[current] = line;
      return;
    }
    if (!current) throw ModelError(source, line, "line outside any section");
    std::size_t eq = s.find('=');
    if (eq == std::string::npos) throw ModelError(source, line, "expected 'key = value'");
    std::string key = trim(std::string_view(s).substr(0, eq));
    std::string value = trim(std::string_view(s).substr(eq + 1));
    if (!valid_name(key) || key[0] != current) {
      throw ModelError(
          source, line,
          "key '" + key + "' does not belong in this section (keys start with '" + std::string(1, current) + "')");
    }
    if (value.empty()) throw ModelError(source, line, "'" + key + "' has no value");
    auto& entries = sections[current];
    for (const auto& [k, e] : entries) {
      if (k == key) throw ModelError(source, line, "'" + key + "' is defined twice");
    }
    entries.emplace_back(key, Entry{value, line});
  };
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string raw(text.substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (pending.empty()) pending_line = line_no;
    std::string t = trim(raw);
    if (!t.empty() && t.back() == '\\' && t[0] != '#' && t[0] != ';') {
      pending += t.substr(0, t.size() - 1) + " ";
      continue;
    }
    take(pending + raw, pending_line);
    pending.clear();
  }
  if (!pending.empty()) take(pending, pending_line);

  for (const auto& [letter, name] : {std::pair{'r', "request_definition"}, std::pair{'p', "policy_definition"},
                                     std::pair{'e', "policy_effect"}, std::pair{'m', "matchers"}}) {
    if (sections[letter].empty()) throw ModelError(source, 0, std::string("missing section [") + name + "]");
  }
  const auto& r = sections['r'];
  if (r.size() != 1 || r[0].first != "r") {
    throw ModelError(source, r[0].second.line, "request_definition must define 'r' only");
  }
  impl->request = split_tokens(r[0].second.value, source, r[0].second.line, "r");
  for (const auto& [key, e] : sections['p'])
    impl->policies.emplace_back(key, split_tokens(e.value, source, e.line, key));
  if (std::none_of(impl->policies.begin(), impl->policies.end(), [](const auto& p) { return p.first == "p"; })) {
    throw ModelError(source, sections['p'][0].second.line, "policy_definition must define 'p'");
  }
  for (const auto& [key, e] : sections['g']) {
    std::vector<std::string> parts;
    std::stringstream in(e.value);
    std::string item;
    while (std::getline(in, item, ',')) parts.push_back(trim(item));
    bool underscores = std::all_of(parts.begin(), parts.end(), [](const std::string& s) { return s == "_"; });
    if (!underscores || parts.size() < 2 || parts.size() > 3) {
      throw ModelError(source, e.line, "role definition '" + key + "' must be '_, _' or '_, _, _'");
    }
    impl->roles.emplace_back(key, parts.size());
  }
  const auto& effects = sections['e'];
  if (effects.size() != 1) throw ModelError(source, effects[1].second.line, "policy_effect must define one effect");
  auto effect = parse_effect(effects[0].second.value);
  if (!effect)
    throw ModelError(source, effects[0].second.line, "unsupported policy effect '" + effects[0].second.value + "'");
  impl->effect = *effect;

  const auto* p = &impl->policies.front().second;
  for (const auto& [k, tokens] : impl->policies) {
    if (k == "p") p = &tokens;
  }
  if (auto it = std::find(p->begin(), p->end(), "eft"); it != p->end()) {
    impl->eft_index = static_cast<std::size_t>(it - p->begin());
  }
  const Entry* m = nullptr;
  for (const auto& [key, e] : sections['m']) {
    if (key == "m") m = &e;
  }
  if (!m) throw ModelError(source, sections['m'][0].second.line, "matchers must define 'm'");
  impl->matcher_text = m->value;
  try {
    impl->matcher.emplace(m->value, impl->request, *p, impl->roles);
  } catch (const std::invalid_argument& e) {
    throw ModelError(source, m->line, e.what());
  }
  return Model(std::move(impl));
}

const std::vector<std::string>& Model::request_tokens() const noexcept { return impl_->request; }

const std::vector<std::string>* Model::policy_tokens(std::string_view ptype) const noexcept {
  for (const auto& [k, tokens] : impl_->policies) {
    if (k == ptype) return &tokens;
  }
  return nullptr;
}

std::vector<std::string> Model::policy_types() const {
  std::vector<std::string> out;
  for (const auto& p : impl_->policies) out.push_back(p.first);
  return out;
}

std::optional<std::size_t> Model::role_arity(std::string_view gtype) const noexcept {
  for (const auto& [k, n] : impl_->roles) {
    if (k == gtype) return n;
  }
  return std::nullopt;
}

std::vector<std::string> Model::role_types() const {
  std::vector<std::string> out;
  for (const auto& g : impl_->roles) out.push_back(g.first);
  return out;
}

std::optional<std::size_t> Model::row_size(std::string_view ptype) const noexcept {
  if (const auto* tokens = policy_tokens(ptype)) return tokens->size();
  return role_arity(ptype);
}

std::optional<std::size_t> Model::effect_index() const noexcept { return impl_->eft_index; }
Effect Model::effect() const noexcept { return impl_->effect; }
const std::string& Model::matcher_text() const noexcept { return impl_->matcher_text; }
const std::string& Model::source() const noexcept { return impl_->source; }
const detail::Matcher& Model::matcher() const noexcept { return *impl_->matcher; }

}  // namespace korvantis::policy
