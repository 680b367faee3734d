#pragma once

#include <korvantis/jinja/jinja.hpp>

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <vector>

namespace korvantis::jinja::detail {

// Bounds on nesting, so that parsing, rendering and destruction never run
// deep enough to overflow the stack.
inline constexpr int kMaxBlockDepth = 100;
inline constexpr int kMaxExprDepth = 100;

enum class ExprKind {
  kLiteral,    // value
  kList,       // args
  kDict,       // args: key, value, key, value ...
  kName,       // name
  kAttr,       // args[0] . name
  kItem,       // args[0] [ args[1] ]
  kNeg,        // - args[0]
  kPos,        // + args[0]
  kNot,        // not args[0]
  kAnd,        // args[0] and args[1]
  kOr,         // args[0] or args[1]
  kBinary,     // args[0] op args[1]: arithmetic and ~
  kCompare,    // args[0] op args[1] op args[2] ...: ops
  kCond,       // args[1] if args[0] else args[2] (args[2] may be absent)
  kFilter,     // args[0] | name(args[1..])
  kTest,       // args[0] is [not] name(args[1..])
};

enum class Op {
  kAdd, kSub, kMul, kDiv, kFloorDiv, kMod, kPow, kConcat,
  kEq, kNe, kLt, kLe, kGt, kGe, kIn, kNotIn,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

using TestFn = bool (*)(const json::value* input, std::span<const json::value> args);

struct Expr {
  ExprKind kind;
  int line = 0;
  int depth = 1;               // height of the tree under this node
  json::value value;           // kLiteral
  std::string name;            // kName, kAttr, kFilter, kTest
  std::vector<ExprPtr> args;
  Op op = Op::kAdd;            // kBinary
  std::vector<Op> ops;         // kCompare
  bool negated = false;        // kTest: "is not"
  std::shared_ptr<const Filter> filter;  // kFilter, resolved at load time
  bool lenient = false;        // kFilter "default": its input may be undefined
  TestFn test = nullptr;       // kTest, resolved at load time
};

enum class NodeKind { kText, kOutput, kFor, kIf, kSet, kSetBlock };

struct Node;

struct Body {
  std::vector<Node> nodes;
};

struct Node {
  NodeKind kind;
  int line = 0;
  std::string text;                    // kText
  ExprPtr expr;                        // kOutput, kSet value, kFor iterable
  std::vector<std::string> targets;    // kFor loop variables, kSet / kSetBlock name(s)
  ExprPtr cond;                        // kFor "if" filter
  std::vector<ExprPtr> conditions;     // kIf: one per branch (if, elif ...)
  std::vector<Body> bodies;            // kIf: one per condition, then the else body if any;
                                       // kFor: body, else body; kSetBlock: body
};

}  // namespace korvantis::jinja::detail
