/*
 * Compiles a matcher expression into a flat vector of typed nodes and evaluates it against one
 * request and one policy row. tokenize turns the text into tokens ending in a kEnd sentinel.
 * MatcherParser descends from || to && to ! to ==/!= to primaries, and appends each node after its
 * operands. It checks at parse time that truth values and texts are used where each belongs. The
 * constructor then marks request-to-policy equalities of the top-level && chain. eval walks the
 * nodes recursively, asking the role managers of the EvalContext for role links and keeping a
 * per-context cache of reachable names.
 */
#include <korvantis/policy/detail/matcher.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <korvantis/base/ascii.hpp>
#include <korvantis/policy/role_manager.hpp>

namespace korvantis::policy::detail {

namespace {

// Evaluation recurses once per level of the compiled expression, parsing once
// per parenthesis, '!' and call: both are bounded so that no model can exhaust
// the stack. Real matchers stay far below either bound.
constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kMaxLength = 65536;

// kEnd closes every token list, so the parser can always peek the current token without bounds
// checks.
enum class Tok { kEnd, kIdent, kText, kLParen, kRParen, kComma, kDot, kEq, kNe, kAnd, kOr, kNot };

struct Token {
  Tok kind;
  std::string text;
  // Zero-based offset of the token's first character; errors report it plus one as the column.
  std::size_t at;
};

// Whitespace only separates tokens. Identifiers start with a letter or '_'. Texts are quoted with
// ' or ", and a backslash takes the next character literally, so 'a\'b' yields a'b.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  // Reports the current scan position, so for an unterminated text the column is one past the end.
  auto fail = [&](const std::string& what) {
    throw std::invalid_argument(what + " at column " + std::to_string(i + 1) + " of the matcher");
  };
  while (i < s.size()) {
    char c = s[i];
    if (korvantis::ascii::is_space(c)) {
      ++i;
      continue;
    }
    std::size_t start = i;
    // The cast to unsigned char keeps non-ASCII bytes from reaching the <cctype> functions as
    // negative values.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      out.push_back({Tok::kIdent, std::string(s.substr(start, i - start)), start});
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string text;
      ++i;
      while (true) {
        if (i >= s.size()) fail("unterminated text");
        char d = s[i++];
        // Only the opening quote character ends the text, so "it's" holds an unescaped apostrophe.
        if (d == c) break;
        if (d == '\\') {
          if (i >= s.size()) fail("unterminated text");
          text += s[i++];
          continue;
        }
        text += d;
      }
      out.push_back({Tok::kText, std::move(text), start});
      continue;
    }
    // Looks one character ahead without reading past the end. Because two-character operators are
    // tried before the lone '!', "!=" becomes kNe rather than kNot followed by '='.
    auto two = [&](char a, char b) { return c == a && i + 1 < s.size() && s[i + 1] == b; };
    if (two('=', '=')) {
      out.push_back({Tok::kEq, "==", start});
      i += 2;
    } else if (two('!', '=')) {
      out.push_back({Tok::kNe, "!=", start});
      i += 2;
    } else if (two('&', '&')) {
      out.push_back({Tok::kAnd, "&&", start});
      i += 2;
    } else if (two('|', '|')) {
      out.push_back({Tok::kOr, "||", start});
      i += 2;
    } else if (c == '!') {
      out.push_back({Tok::kNot, "!", start});
      ++i;
    } else if (c == '(') {
      out.push_back({Tok::kLParen, "(", start});
      ++i;
    } else if (c == ')') {
      out.push_back({Tok::kRParen, ")", start});
      ++i;
    } else if (c == ',') {
      out.push_back({Tok::kComma, ",", start});
      ++i;
    } else if (c == '.') {
      out.push_back({Tok::kDot, ".", start});
      ++i;
    } else {
      // A single '=', '&' or '|' lands here and is rejected.
      fail(std::string("unexpected character '") + c + "'");
    }
  }
  // The sentinel sits at s.size(), so "unexpected end" errors point one column past the text.
  out.push_back({Tok::kEnd, "", s.size()});
  return out;
}

}  // namespace

// Recursive descent over the token list, building nodes_ bottom-up.
struct MatcherParser {
  // toks is owned by the parser; nodes and the token and role tables refer to the Matcher being
  // built and the model's definitions.
  std::vector<Token> toks;
  std::size_t pos = 0;
  std::vector<Matcher::Node>& nodes;
  const std::vector<std::string>& request_tokens;
  const std::vector<std::string>& policy_tokens;
  const std::vector<std::pair<std::string, std::size_t>>& role_types;
  // Parallel to nodes, so heights[a] is the height of node a.
  std::vector<std::uint32_t> heights{};  // per node: levels of the subtree it roots
  // Current depth of parser recursion through '(', '!' and calls, kept by Level.
  std::size_t nesting = 0;

  // Counts one level of parser recursion for the scope of a call.
  struct Level {
    // Raised on entry and lowered on exit, including when a parse error unwinds the stack, so
    // nesting always matches the live recursion.
    MatcherParser& p;
    explicit Level(MatcherParser& parser) : p(parser) {
      if (++p.nesting > kMaxDepth) p.fail("the matcher nests deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    ~Level() { --p.nesting; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  };

  // Marked noreturn so that parse functions may end in a call to it without a return statement.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument(what + " at column " + std::to_string(toks[pos].at + 1) + " of the matcher");
  }
  const Token& peek() const { return toks[pos]; }
  bool accept(Tok kind) {
    if (toks[pos].kind != kind) return false;
    ++pos;
    return true;
  }
  // A leaf has height 1 and any other node has one more than its tallest operand. This catches
  // depth that the parser reaches without recursing: "a && b && c" is built left-deep as heights 2
  // then 3, so a chain of 256 '&&' fails here although nesting never rises. Operand indices are
  // always lower than the new node's index, so heights[a] exists.
  std::uint32_t add(Matcher::Node node) {
    std::uint32_t height = 1;
    for (std::uint32_t a : node.args) height = std::max(height, heights[a] + 1);
    if (height > kMaxDepth) fail("the matcher nests deeper than " + std::to_string(kMaxDepth) + " levels");
    heights.push_back(height);
    nodes.push_back(std::move(node));
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  void need_bool(std::uint32_t n, const char* op) const {
    if (!nodes[n].is_bool) fail(std::string("operator ") + op + " needs truth values, not texts");
  }

  // Left-associative, and || binds looser than &&: "a || b && c" parses as a || (b && c). Operand
  // types are checked only after both sides parse, so errors point past the right operand.
  std::uint32_t parse_or() {
    std::uint32_t left = parse_and();
    while (peek().kind == Tok::kOr) {
      ++pos;
      std::uint32_t right = parse_and();
      need_bool(left, "||");
      need_bool(right, "||");
      left = add({.kind = Matcher::Kind::kOr, .is_bool = true, .args = {left, right}});
    }
    return left;
  }
  std::uint32_t parse_and() {
    std::uint32_t left = parse_unary();
    while (peek().kind == Tok::kAnd) {
      ++pos;
      std::uint32_t right = parse_unary();
      need_bool(left, "&&");
      need_bool(right, "&&");
      left = add({.kind = Matcher::Kind::kAnd, .is_bool = true, .args = {left, right}});
    }
    return left;
  }
  // '!' applies to a whole comparison: "!r.a == 'x'" parses as !(r.a == 'x'), not (!r.a) == 'x'.
  std::uint32_t parse_unary() {
    if (accept(Tok::kNot)) {
      Level level(*this);
      std::uint32_t operand = parse_unary();
      need_bool(operand, "!");
      return add({.kind = Matcher::Kind::kNot, .is_bool = true, .args = {operand}});
    }
    return parse_compare();
  }
  // Allows at most one comparison per level, with both sides of one type, so true == (r.a == p.a)
  // is valid while "a == b == c" is rejected.
  std::uint32_t parse_compare() {
    std::uint32_t left = parse_primary();
    if (peek().kind == Tok::kEq || peek().kind == Tok::kNe) {
      bool eq = peek().kind == Tok::kEq;
      ++pos;
      std::uint32_t right = parse_primary();
      if (nodes[left].is_bool != nodes[right].is_bool) fail("comparison of a text with a truth value");
      if (peek().kind == Tok::kEq || peek().kind == Tok::kNe) fail("chained comparison; use parentheses");
      return add({.kind = eq ? Matcher::Kind::kEq : Matcher::Kind::kNe, .is_bool = true, .args = {left, right}});
    }
    return left;
  }
  std::uint32_t parse_primary() {
    // Reference into toks, which never changes during parsing, so it stays valid after accept
    // advances pos.
    const Token& t = peek();
    // Parentheses add no node and thus no height, only parser nesting.
    if (accept(Tok::kLParen)) {
      Level level(*this);
      std::uint32_t inner = parse_or();
      if (!accept(Tok::kRParen)) fail("expected ')'");
      return inner;
    }
    if (t.kind == Tok::kText) {
      ++pos;
      return add({.kind = Matcher::Kind::kText, .text = t.text});
    }
    if (t.kind != Tok::kIdent) fail(t.kind == Tok::kEnd ? "unexpected end" : "unexpected '" + t.text + "'");
    std::string name = t.text;
    ++pos;
    if (name == "true" || name == "false") {
      return add({.kind = Matcher::Kind::kBool, .is_bool = true, .truth = name == "true"});
    }
    // r.<token> and p.<token> compile to the token's position in the request or policy definition,
    // so eval can index by number.
    if (accept(Tok::kDot)) {
      if (peek().kind != Tok::kIdent) fail("expected a token name after '" + name + ".'");
      std::string token = peek().text;
      ++pos;
      if (peek().kind == Tok::kDot) fail("attributes of '" + name + "." + token + "' are not supported");
      const std::vector<std::string>* tokens = name == "r" ? &request_tokens : name == "p" ? &policy_tokens : nullptr;
      if (!tokens) fail("unknown name '" + name + "' (use r.<token> or p.<token>)");
      for (std::size_t i = 0; i < tokens->size(); ++i) {
        if ((*tokens)[i] == token) {
          return add({.kind = name == "r" ? Matcher::Kind::kRequest : Matcher::Kind::kPolicy,
                      .index = static_cast<std::uint32_t>(i)});
        }
      }
      fail("'" + name + "." + token + "' is not defined");
    }
    // Any other identifier must be a call. Role types are searched before keyMatch, so a role type
    // named keyMatch would take that name.
    if (!accept(Tok::kLParen)) fail("unknown name '" + name + "'");
    std::vector<std::uint32_t> args;
    // Placed after the name and '(' are read, so each call counts one nesting level while its
    // arguments are parsed.
    Level level(*this);
    if (!accept(Tok::kRParen)) {
      do {
        args.push_back(parse_or());
      } while (accept(Tok::kComma));
      if (!accept(Tok::kRParen)) fail("expected ')' after the arguments of " + name);
    }
    for (std::uint32_t a : args) {
      if (nodes[a].is_bool) fail("arguments of " + name + " must be texts");
    }
    for (std::size_t i = 0; i < role_types.size(); ++i) {
      if (role_types[i].first != name) continue;
      // The argument count must match the definition: 2 for '_, _', or 3 with a domain.
      if (args.size() != role_types[i].second) {
        fail(name + " takes " + std::to_string(role_types[i].second) + " arguments, not " +
             std::to_string(args.size()));
      }
      return add({.kind = Matcher::Kind::kRole,
                  .is_bool = true,
                  .index = static_cast<std::uint32_t>(i),
                  .args = std::move(args)});
    }
    if (name == "keyMatch") {
      if (args.size() != 2) fail("keyMatch takes 2 arguments");
      return add({.kind = Matcher::Kind::kKeyMatch, .is_bool = true, .args = std::move(args)});
    }
    fail("unknown function '" + name + "'");
  }
};

Matcher::Matcher(std::string_view text, const std::vector<std::string>& request_tokens,
                 const std::vector<std::string>& policy_tokens,
                 const std::vector<std::pair<std::string, std::size_t>>& role_types) {
  // Checked before tokenizing, so oversized text never builds tokens or nodes.
  if (text.size() > kMaxLength) {
    throw std::invalid_argument("the matcher is longer than " + std::to_string(kMaxLength) + " characters");
  }
  MatcherParser p{tokenize(text), 0, nodes_, request_tokens, policy_tokens, role_types};
  // Text that is empty or only whitespace leaves just the sentinel.
  if (p.peek().kind == Tok::kEnd) p.fail("empty matcher");
  root_ = p.parse_or();
  // Catches trailing tokens once a full expression is read, such as a surplus ')'.
  if (p.peek().kind != Tok::kEnd) p.fail("unexpected '" + p.peek().text + "'");
  if (!nodes_[root_].is_bool) throw std::invalid_argument("the matcher gives a text, not a truth value");

  // Equalities of the top-level conjunction let the enforcer look rows up by value.
  std::vector<std::uint32_t> stack{root_};
  // Walks only through && nodes from the root, so an equality under ||, ! or a call is not
  // collected; parentheses make no node and do not hide one. Pushing args[1] before args[0] visits
  // the left side first, keeping equalities_ in written order. Each r.X == p.Y pair is stored as
  // (request index, policy index) in either written order, and only == counts, not !=.
  while (!stack.empty()) {
    const Node& n = nodes_[stack.back()];
    stack.pop_back();
    if (n.kind == Kind::kAnd) {
      stack.push_back(n.args[1]);
      stack.push_back(n.args[0]);
    } else if (n.kind == Kind::kEq) {
      const Node& a = nodes_[n.args[0]];
      const Node& b = nodes_[n.args[1]];
      if (a.kind == Kind::kRequest && b.kind == Kind::kPolicy) equalities_.emplace_back(a.index, b.index);
      if (a.kind == Kind::kPolicy && b.kind == Kind::kRequest) equalities_.emplace_back(b.index, a.index);
      if ((a.kind == Kind::kRequest && b.kind == Kind::kPolicy) || (a.kind == Kind::kPolicy && b.kind == Kind::kRequest)) {
        // implied_ is sized only when a pair is found, so it stays empty otherwise; eval checks
        // the index against its size.
        implied_.resize(nodes_.size());
        // n refers into nodes_, so its offset from the start is the node's index.
        implied_[static_cast<std::size_t>(&n - nodes_.data())] = true;
      }
    }
  }
}

bool Matcher::evaluate(EvalContext& context) const { return eval(root_, context).truth; }

// Text values are string_views into node texts, the request or the row, so they are valid only
// while those outlive the result. A context without a row makes every p.<token> an empty text.
Matcher::Value Matcher::eval(std::uint32_t index, EvalContext& c) const {
  const Node& n = nodes_[index];
  switch (n.kind) {
    case Kind::kText:
      return {false, false, n.text};
    case Kind::kBool:
      return {true, n.truth, {}};
    case Kind::kRequest:
      return {false, false, c.request[n.index]};
    case Kind::kPolicy:
      return {false, false, c.row ? std::string_view(c.row[n.index]) : std::string_view()};
    case Kind::kEq:
      // When the context is marked indexed, an equality flagged in the constructor counts as true
      // without comparing its operands.
      if (c.indexed && index < implied_.size() && implied_[index]) return {true, true, {}};
      [[fallthrough]];
    case Kind::kNe: {
      Value a = eval(n.args[0], c);
      Value b = eval(n.args[1], c);
      // Truth values compare by truth and texts by content.
      bool same = a.is_bool ? a.truth == b.truth : a.text == b.text;
      return {true, n.kind == Kind::kEq ? same : !same, {}};
    }
    case Kind::kAnd:
      // && and || skip their right operand once the left decides, so role lookups on the right
      // cost nothing then.
      if (!eval(n.args[0], c).truth) return {true, false, {}};
      return {true, eval(n.args[1], c).truth, {}};
    case Kind::kOr:
      if (eval(n.args[0], c).truth) return {true, true, {}};
      return {true, eval(n.args[1], c).truth, {}};
    case Kind::kNot:
      return {true, !eval(n.args[0], c).truth, {}};
    case Kind::kKeyMatch:
      return {true, key_match(eval(n.args[0], c).text, eval(n.args[1], c).text), {}};
    case Kind::kRole: {
      std::string_view name1 = eval(n.args[0], c).text;
      std::string_view name2 = eval(n.args[1], c).text;
      // Two-argument role calls pass an empty domain.
      std::string_view domain = n.args.size() > 2 ? eval(n.args[2], c).text : std::string_view();
      // Equal names are linked without consulting the role manager.
      if (name1 == name2) return {true, true, {}};
      const RoleManager& rm = *c.roles[n.index];
      // With no cache, or on the first role call of a context, has_link answers directly. From the
      // second call on, the full reachable set of name1 is computed once per role type, name and
      // domain and then reused: over many rows with the same r.sub, row 1 calls has_link, row 2
      // builds the set, and later rows only scan it.
      if (!c.cache || c.role_calls++ == 0) return {true, rm.has_link(name1, name2, domain), {}};
      // The first cached entry for this role type, name and domain decides.
      for (const auto& reach : *c.cache) {
        if (reach.role_type == n.index && reach.name == name1 && reach.domain == domain) {
          for (const std::string* r : reach.names) {
            if (*r == name2) return {true, true, {}};
          }
          return {true, false, {}};
        }
      }
      EvalContext::Reach reach{n.index, name1, domain, {}};
      rm.reachable(name1, domain, reach.names);
      bool found = false;
      for (const std::string* r : reach.names) found = found || *r == name2;
      c.cache->push_back(std::move(reach));
      return {true, found, {}};
    }
  }
  // A false truth value for any kind the switch does not list.
  return {true, false, {}};
}

bool key_match(std::string_view key1, std::string_view key2) {
  std::size_t star = key2.find('*');
  if (star == std::string_view::npos) return key1 == key2;
  return key1.substr(0, star) == key2.substr(0, star) && key1.size() >= star;
}

}  // namespace korvantis::policy::detail
