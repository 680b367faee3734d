/*
 * A recursive-descent parser that turns the lexer's tokens into a Body of nodes (text, output,
 * for, if, set and block set) with expression trees beneath them. parse_body reads statements and
 * recurses for block contents, stopping at closing tags chosen by the caller, who then reads the
 * rest of that tag. Expressions descend from inline if through or, and, not, comparisons, + and -,
 * ~, * / // %, ** and signs to filters, tests, attribute and item access and literals. Filters and
 * tests are resolved while parsing, so unknown names fail at load time. Two recursion counters and
 * a per-expression depth bound the size of the tree.
 */
#include <korvantis/jinja/detail/parser.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace korvantis::jinja::detail {

namespace {

class Parser {
 public:
  Parser(const std::vector<Token>& tokens, const std::string& name, const FilterMap& filters)
      : tokens_(tokens), name_(name), filters_(filters) {}

  std::unique_ptr<const Body> run() {
    auto body = std::make_unique<Body>();
    std::string stopped;
    *body = parse_body({}, stopped, nullptr, 0);
    return body;
  }

 private:
  // Counts one level of recursion and refuses to go deeper than `limit`.
  class Guard {
   public:
    Guard(Parser& p, int& depth, int limit, const char* what) : depth_(depth) {
      if (++depth_ > limit) p.fail(p.peek().line, std::string(what) + " nested too deeply");
    }
    // The counter drops again on every exit, including when a syntax error unwinds through the
    // guard.
    ~Guard() { --depth_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    int& depth_;
  };

  [[noreturn]] void fail(int line, const std::string& what) const { throw TemplateSyntaxError(name_, line, what); }

  const Token& peek(std::size_t ahead = 0) const {
    // Reads past the end keep returning the last token, the kEnd the lexer always appends, so
    // lookahead needs no bounds checks.
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  const Token& next() {
    const Token& t = peek();
    // next never moves past the last token, so repeated calls at the end keep returning kEnd.
    if (pos_ < tokens_.size() - 1) ++pos_;
    return t;
  }
  bool is_op(std::string_view op, std::size_t ahead = 0) const {
    return peek(ahead).kind == TokenKind::kOp && peek(ahead).text == op;
  }
  bool is_name(std::string_view name, std::size_t ahead = 0) const {
    return peek(ahead).kind == TokenKind::kName && peek(ahead).text == name;
  }
  static std::string describe(const Token& t) {
    switch (t.kind) {
      case TokenKind::kVarEnd: return "end of variable tag";
      case TokenKind::kBlockEnd: return "end of block tag";
      case TokenKind::kEnd: return "end of template";
      case TokenKind::kString: return "string literal";
      case TokenKind::kText: return "text";
      default: return "'" + t.text + "'";
    }
  }
  [[noreturn]] void unexpected(const std::string& wanted) const {
    // For example, "{{ (a }}" reports "expected ')', got end of variable tag".
    fail(peek().line, "expected " + wanted + ", got " + describe(peek()));
  }
  void expect_op(std::string_view op) {
    if (!is_op(op)) unexpected("'" + std::string(op) + "'");
    next();
  }
  std::string expect_name(const char* wanted) {
    if (peek().kind != TokenKind::kName) unexpected(wanted);
    return next().text;
  }
  void expect_block_end() {
    if (peek().kind != TokenKind::kBlockEnd) unexpected("end of block tag");
    next();
  }

  // ---- statements --------------------------------------------------------

  // Reads nodes up to one of the `stops` tags (left unread after its name,
  // returned in `stopped`) or, with no stops, to the end of the template.
  Body parse_body(std::initializer_list<std::string_view> stops, std::string& stopped, const char* block,
                  int block_line) {
    Body body;
    for (;;) {
      const Token& t = peek();
      switch (t.kind) {
        case TokenKind::kText:
          body.nodes.push_back(Node{NodeKind::kText, t.line, t.text, {}, {}, {}, {}, {}});
          next();
          break;
        case TokenKind::kVarBegin: {
          next();
          Node node{NodeKind::kOutput, t.line, {}, parse_expression(), {}, {}, {}, {}};
          // "{{ a b }}" fails here with "expected end of variable tag, got 'b'".
          if (peek().kind != TokenKind::kVarEnd) unexpected("end of variable tag");
          next();
          body.nodes.push_back(std::move(node));
          break;
        }
        case TokenKind::kBlockBegin: {
          next();
          const int line = peek().line;
          const std::string tag = expect_name("a tag name");
          // The stop tag's name is consumed but the rest of it is not: the caller reads the
          // remainder, such as an elif condition or the closing "%}".
          if (std::find(stops.begin(), stops.end(), tag) != stops.end()) {
            stopped = tag;
            return body;
          }
          if (tag == "for") {
            body.nodes.push_back(parse_for(line));
          } else if (tag == "if") {
            body.nodes.push_back(parse_if(line));
          } else if (tag == "set") {
            body.nodes.push_back(parse_set(line));
          } else if (tag == "endfor" || tag == "endif" || tag == "endset" || tag == "else" || tag == "elif" ||
                     tag == "endraw") {
            // A closing tag that is not one of the stops names the enclosing block, as in
            // "unexpected 'endif' inside 'for' block".
            fail(line, "unexpected '" + tag + "'" +
                           (block ? std::string(" inside '") + block + "' block" : std::string()));
          } else {
            fail(line, "unknown tag '" + tag + "'");
          }
          break;
        }
        case TokenKind::kEnd:
          if (block) {
            std::string closing = "'";
            // Builds the list of expected tags: for stops else and endfor, closing grows from "'"
            // to "'else" and then to "'else' or 'endfor", and the message adds the final "')".
            for (auto s : stops) closing += std::string(closing.size() > 1 ? "' or '" : "") + std::string(s);
            fail(block_line, std::string("'") + block + "' block is never closed (expected " + closing + "')");
          }
          return body;
        default:
          fail(t.line, "unexpected " + describe(t));
      }
    }
  }

  Node parse_for(int line) {
    // The guard lives for the whole statement, so every body nested inside this one counts against
    // kMaxBlockDepth.
    Guard guard(*this, block_depth_, kMaxBlockDepth, "blocks");
    Node node{NodeKind::kFor, line, {}, {}, {}, {}, {}, {}};
    node.targets.push_back(expect_name("a loop variable"));
    while (is_op(",")) {
      next();
      node.targets.push_back(expect_name("a loop variable"));
    }
    if (!is_name("in")) unexpected("'in'");
    next();
    // parse_or, not parse_expression, so that in "for x in xs if x" the if is read as the loop
    // filter rather than as an inline if.
    node.expr = parse_or();
    if (is_name("if")) {
      next();
      node.cond = parse_or();
    }
    expect_block_end();
    std::string stopped;
    // bodies[0] is the loop body and bodies[1], if present, is the else body.
    node.bodies.push_back(parse_body({"else", "endfor"}, stopped, "for", line));
    if (stopped == "else") {
      expect_block_end();
      node.bodies.push_back(parse_body({"endfor"}, stopped, "for", line));
    }
    expect_block_end();
    return node;
  }

  Node parse_if(int line) {
    Guard guard(*this, block_depth_, kMaxBlockDepth, "blocks");
    Node node{NodeKind::kIf, line, {}, {}, {}, {}, {}, {}};
    // Starting at "if" makes the loop read the first condition; conditions[i] pairs with
    // bodies[i], and an else body is one extra last entry.
    std::string stopped = "if";
    while (stopped == "if" || stopped == "elif") {
      node.conditions.push_back(parse_expression());
      expect_block_end();
      node.bodies.push_back(parse_body({"elif", "else", "endif"}, stopped, "if", line));
    }
    if (stopped == "else") {
      expect_block_end();
      node.bodies.push_back(parse_body({"endif"}, stopped, "if", line));
    }
    expect_block_end();
    return node;
  }

  Node parse_set(int line) {
    Node node{NodeKind::kSet, line, {}, {}, {}, {}, {}, {}};
    node.targets.push_back(expect_name("a variable name"));
    while (is_op(",")) {
      next();
      node.targets.push_back(expect_name("a variable name"));
    }
    if (is_op("=")) {
      next();
      node.expr = parse_expression();
      expect_block_end();
      return node;
    }
    // The block form takes a single name, so "{% set a, b %}" fails here.
    if (node.targets.size() != 1 || peek().kind != TokenKind::kBlockEnd) unexpected("'='");
    // Only the block form nests a body, so only it counts as a block level.
    Guard guard(*this, block_depth_, kMaxBlockDepth, "blocks");
    next();
    node.kind = NodeKind::kSetBlock;
    std::string stopped;
    node.bodies.push_back(parse_body({"endset"}, stopped, "set", line));
    expect_block_end();
    return node;
  }

  // ---- expressions -------------------------------------------------------

  ExprPtr make(ExprKind kind, int line, std::vector<ExprPtr> args = {}) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    for (const auto& a : args)
      if (a) e->depth = std::max(e->depth, a->depth + 1);
    if (e->depth > kMaxExprDepth) fail(line, "expression nested too deeply");
    e->args = std::move(args);
    return e;
  }
  template <class... A>
  static std::vector<ExprPtr> list(A&&... a) {
    std::vector<ExprPtr> v;
    (v.push_back(std::forward<A>(a)), ...);
    return v;
  }

  ExprPtr parse_expression() {
    // Counts recursion through parentheses, list and mapping items, call arguments and else
    // branches.
    Guard guard(*this, expr_depth_, kMaxExprDepth, "expression");
    ExprPtr e = parse_or();
    if (!is_name("if")) return e;
    const int line = next().line;
    ExprPtr cond = parse_or();
    ExprPtr otherwise;
    if (is_name("else")) {
      next();
      otherwise = parse_expression();
    }
    // The arguments are condition, value when true and value when false; the last is null when
    // there is no else.
    return make(ExprKind::kCond, line, list(std::move(cond), std::move(e), std::move(otherwise)));
  }

  ExprPtr parse_or() {
    ExprPtr e = parse_and();
    while (is_name("or")) {
      const int line = next().line;
      e = make(ExprKind::kOr, line, list(std::move(e), parse_and()));
    }
    return e;
  }

  ExprPtr parse_and() {
    ExprPtr e = parse_not();
    while (is_name("and")) {
      const int line = next().line;
      e = make(ExprKind::kAnd, line, list(std::move(e), parse_not()));
    }
    return e;
  }

  ExprPtr parse_not() {
    if (!is_name("not")) return parse_compare();
    Guard guard(*this, expr_depth_, kMaxExprDepth, "expression");
    const int line = next().line;
    // Recursing lets "not not x" nest one kNot inside another.
    return make(ExprKind::kNot, line, list(parse_not()));
  }

  ExprPtr parse_compare() {
    ExprPtr first = parse_math1();
    std::vector<ExprPtr> args;
    std::vector<Op> ops;
    // The line of the first comparison operator, if any, since the first operand has already been
    // read.
    const int line = peek().line;
    for (;;) {
      Op op;
      const Token& t = peek();
      if (t.kind == TokenKind::kOp && t.text == "==") op = Op::kEq;
      else if (t.kind == TokenKind::kOp && t.text == "!=") op = Op::kNe;
      else if (t.kind == TokenKind::kOp && t.text == "<") op = Op::kLt;
      else if (t.kind == TokenKind::kOp && t.text == "<=") op = Op::kLe;
      else if (t.kind == TokenKind::kOp && t.text == ">") op = Op::kGt;
      else if (t.kind == TokenKind::kOp && t.text == ">=") op = Op::kGe;
      else if (is_name("in")) op = Op::kIn;
      else if (is_name("not") && is_name("in", 1)) op = Op::kNotIn;
      else break;
      next();
      // "not in" spans two tokens, so a second one is skipped.
      if (op == Op::kNotIn) next();
      // Chains share one node: "a < b < c" yields arguments [a, b, c] with operators [<, <].
      if (args.empty()) args.push_back(std::move(first));
      ops.push_back(op);
      args.push_back(parse_math1());
    }
    if (args.empty()) return first;
    ExprPtr e = make(ExprKind::kCompare, line, std::move(args));
    e->ops = std::move(ops);
    return e;
  }

  ExprPtr binary(Op op, int line, ExprPtr l, ExprPtr r) {
    ExprPtr e = make(ExprKind::kBinary, line, list(std::move(l), std::move(r)));
    e->op = op;
    return e;
  }

  ExprPtr parse_math1() {
    ExprPtr e = parse_concat();
    while (is_op("+") || is_op("-")) {
      const Token& t = next();
      // Left to right, and ~ binds tighter: "a + b ~ c" parses as a + (b ~ c).
      e = binary(t.text == "+" ? Op::kAdd : Op::kSub, t.line, std::move(e), parse_concat());
    }
    return e;
  }

  ExprPtr parse_concat() {
    ExprPtr e = parse_math2();
    while (is_op("~")) {
      const int line = next().line;
      e = binary(Op::kConcat, line, std::move(e), parse_math2());
    }
    return e;
  }

  ExprPtr parse_math2() {
    ExprPtr e = parse_pow();
    for (;;) {
      Op op;
      if (is_op("*")) op = Op::kMul;
      else if (is_op("/")) op = Op::kDiv;
      else if (is_op("//")) op = Op::kFloorDiv;
      else if (is_op("%")) op = Op::kMod;
      else break;
      const int line = next().line;
      // * / // % bind tighter than ~, so "a ~ b * c" parses as a ~ (b * c).
      e = binary(op, line, std::move(e), parse_pow());
    }
    return e;
  }

  ExprPtr parse_pow() {
    ExprPtr e = parse_unary();
    while (is_op("**")) {
      const int line = next().line;
      // Also left to right: "2 ** 3 ** 2" parses as (2 ** 3) ** 2.
      e = binary(Op::kPow, line, std::move(e), parse_unary());
    }
    return e;
  }

  ExprPtr parse_unary() {
    Guard guard(*this, expr_depth_, kMaxExprDepth, "expression");
    ExprPtr e;
    if (is_op("-") || is_op("+")) {
      const Token& t = next();
      e = make(t.text == "-" ? ExprKind::kNeg : ExprKind::kPos, t.line, list(parse_unary_operand()));
    } else {
      e = parse_postfix(parse_primary());
    }
    // Filters and tests wrap the signed value, so "-x|abs" applies abs to -x.
    return parse_filters(std::move(e));
  }

  // The operand of a sign takes no filters: "-x|abs" filters "-x".
  ExprPtr parse_unary_operand() {
    Guard guard(*this, expr_depth_, kMaxExprDepth, "expression");
    if (is_op("-") || is_op("+")) {
      const Token& t = next();
      return make(t.text == "-" ? ExprKind::kNeg : ExprKind::kPos, t.line, list(parse_unary_operand()));
    }
    return parse_postfix(parse_primary());
  }

  ExprPtr parse_primary() {
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::kName: {
        next();
        // Both lowercase and capitalized spellings of the constants are accepted.
        if (t.text == "true" || t.text == "True") return literal(t.line, true);
        if (t.text == "false" || t.text == "False") return literal(t.line, false);
        if (t.text == "none" || t.text == "None") return literal(t.line, nullptr);
        ExprPtr e = make(ExprKind::kName, t.line);
        e->name = t.text;
        return e;
      }
      case TokenKind::kString: {
        std::string s = next().text;
        while (peek().kind == TokenKind::kString) s += next().text;  // adjacent literals join
        return literal(t.line, json::string(s));
      }
      case TokenKind::kInt: {
        next();
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
        // Literals carry no sign and must fit in int64_t, so "9223372036854775808" fails here.
        if (ec != std::errc() || p != t.text.data() + t.text.size()) fail(t.line, "integer literal too large");
        return literal(t.line, v);
      }
      case TokenKind::kFloat: {
        next();
        return literal(t.line, std::strtod(t.text.c_str(), nullptr));
      }
      case TokenKind::kOp:
        if (t.text == "(") {
          next();
          ExprPtr e = parse_expression();
          // "(a)" stays plain a, while "(a, b)" and "(a,)" become lists; a trailing comma before
          // ")" is accepted.
          if (is_op(",")) {  // a tuple: a list here
            std::vector<ExprPtr> items;
            items.push_back(std::move(e));
            while (is_op(",")) {
              next();
              if (is_op(")")) break;
              items.push_back(parse_expression());
            }
            e = make(ExprKind::kList, t.line, std::move(items));
          }
          expect_op(")");
          return e;
        }
        if (t.text == "[") {
          next();
          std::vector<ExprPtr> items;
          while (!is_op("]")) {
            items.push_back(parse_expression());
            // A trailing comma is accepted, so "[1, 2,]" has two items.
            if (!is_op(",")) break;
            next();
          }
          expect_op("]");
          return make(ExprKind::kList, t.line, std::move(items));
        }
        if (t.text == "{") {
          next();
          std::vector<ExprPtr> items;
          // Keys and values alternate in one argument list: "{'a': 1}" gives [key 'a', value 1].
          while (!is_op("}")) {
            items.push_back(parse_expression());
            expect_op(":");
            items.push_back(parse_expression());
            if (!is_op(",")) break;
            next();
          }
          expect_op("}");
          return make(ExprKind::kDict, t.line, std::move(items));
        }
        break;
      default:
        break;
    }
    unexpected("an expression");
  }

  ExprPtr literal(int line, json::value v) {
    ExprPtr e = make(ExprKind::kLiteral, line);
    e->value = std::move(v);
    return e;
  }

  ExprPtr parse_postfix(ExprPtr e) {
    for (;;) {
      if (is_op(".")) {
        const int line = next().line;
        const Token& t = peek();
        // An integer after the dot, as in "row.0", is read as an item index.
        if (t.kind != TokenKind::kName && t.kind != TokenKind::kInt) unexpected("an attribute name");
        next();
        if (t.kind == TokenKind::kInt) {
          e = make(ExprKind::kItem, line, list(std::move(e), literal(line, std::stoll(t.text))));
        } else {
          e = make(ExprKind::kAttr, line, list(std::move(e)));
          e->name = t.text;
        }
      } else if (is_op("[")) {
        const int line = next().line;
        ExprPtr key = parse_expression();
        expect_op("]");
        e = make(ExprKind::kItem, line, list(std::move(e), std::move(key)));
      } else if (is_op("(")) {
        fail(peek().line, "calling functions or methods is not supported");
      } else {
        return e;
      }
    }
  }

  // Arguments of a filter or test call, after the name.
  void parse_call_args(std::vector<ExprPtr>& args) {
    if (!is_op("(")) return;
    next();
    while (!is_op(")")) {
      // "name=" is checked with one token of lookahead, before the argument is parsed.
      if (peek().kind == TokenKind::kName && is_op("=", 1)) fail(peek().line, "keyword arguments are not supported");
      args.push_back(parse_expression());
      if (!is_op(",")) break;
      next();
    }
    expect_op(")");
  }

  ExprPtr parse_filters(ExprPtr e) {
    for (;;) {
      if (is_op("|")) {
        const int line = next().line;
        std::string name = expect_name("a filter name");
        auto found = filters_.find(name);
        // The filter map is consulted at parse time, so a filter added later does not reach
        // templates already compiled.
        if (found == filters_.end()) fail(line, "no filter named '" + name + "'");
        std::vector<ExprPtr> args = list(std::move(e));
        parse_call_args(args);
        e = make(ExprKind::kFilter, line, std::move(args));
        // default and d are marked lenient, the mark matching the rule that an undefined name is
        // allowed under default.
        e->lenient = name == "default" || name == "d";
        e->name = std::move(name);
        // The node keeps the filter object itself, so replacing the map entry later does not
        // change this template.
        e->filter = found->second;
      } else if (is_name("is")) {
        const int line = next().line;
        bool negated = false;
        if (is_name("not")) {
          next();
          negated = true;
        }
        std::string name = expect_name("a test name");
        TestFn test = find_test(name);
        if (!test) fail(line, "no test named '" + name + "'");
        std::vector<ExprPtr> args = list(std::move(e));
        // Without parentheses a test takes at most one argument, a primary with postfix access
        // such as "divisibleby 3".
        if (is_op("(")) {
          parse_call_args(args);
        } else if (peek().kind == TokenKind::kInt || peek().kind == TokenKind::kFloat ||
                   peek().kind == TokenKind::kString ||
                   (peek().kind == TokenKind::kName && !is_name("and") && !is_name("or") && !is_name("if") &&
                    !is_name("else") && !is_name("in") && !is_name("is") && !is_name("not"))) {
          args.push_back(parse_postfix(parse_primary()));  // "is divisibleby 3"
        }
        e = make(ExprKind::kTest, line, std::move(args));
        e->name = std::move(name);
        e->negated = negated;
        e->test = test;
        // defined and undefined are lenient, the mark matching the rule that an undefined name is
        // allowed under is defined.
        e->lenient = e->name == "defined" || e->name == "undefined";
      } else {
        return e;
      }
    }
  }

  // References only: the parser must not outlive the tokens, name or filters, which parse
  // guarantees by running it in one expression.
  const std::vector<Token>& tokens_;
  const std::string& name_;
  const FilterMap& filters_;
  std::size_t pos_ = 0;
  // Block and expression nesting are counted separately, each against its own limit.
  int block_depth_ = 0;
  int expr_depth_ = 0;
};

}  // namespace

std::unique_ptr<const Body> parse(const std::vector<Token>& tokens, const std::string& name,
                                  const FilterMap& filters) {
  return Parser(tokens, name, filters).run();
}

}  // namespace korvantis::jinja::detail
