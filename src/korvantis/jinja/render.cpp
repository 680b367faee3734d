#include <korvantis/jinja/detail/render.hpp>
#include <korvantis/jinja/detail/value.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/base/json_type_name.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

namespace korvantis::jinja::detail {

namespace {

// A value met while evaluating: a reference into the context, a binding or
// the tree where possible, a value of its own otherwise.
struct Val {
  const json::value* ref = nullptr;
  std::optional<json::value> own;  // optional: a reference costs no json::value

  static Val of(const json::value& v) {
    Val r;
    r.ref = &v;
    return r;
  }
  static Val owned(json::value v) {
    Val r;
    r.own.emplace(std::move(v));
    return r;
  }
  const json::value& get() const { return ref ? *ref : *own; }
  json::value take() && { return ref ? *ref : std::move(*own); }
};

// The state of one loop; `loop.x` reads it directly, a bare `loop` gets a
// mapping built on demand.
struct LoopState {
  std::int64_t index0 = 0;
  std::int64_t length = 0;

  bool field(std::string_view name, json::value& out) const {
    if (name == "index") out = index0 + 1;
    else if (name == "index0") out = index0;
    else if (name == "revindex") out = length - index0;
    else if (name == "revindex0") out = length - index0 - 1;
    else if (name == "first") out = index0 == 0;
    else if (name == "last") out = index0 == length - 1;
    else if (name == "length") out = length;
    else return false;
    return true;
  }
};

struct Binding {
  std::string_view name;
  const json::value* ref = nullptr;
  json::value own;
  const LoopState* loop = nullptr;
  const json::value& get() const { return ref ? *ref : own; }
};

__extension__ typedef __int128 Int128;

bool integral(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_bool(); }
bool numeric(const json::value& v) { return v.is_number() || v.is_bool(); }
Int128 as_int(const json::value& v) {
  if (v.is_bool()) return v.get_bool() ? 1 : 0;
  if (v.is_uint64()) return static_cast<Int128>(v.get_uint64());
  return v.get_int64();
}
double as_double(const json::value& v) { return v.is_double() ? v.get_double() : static_cast<double>(as_int(v)); }

json::value from_int(Int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return static_cast<std::int64_t>(v);
  if (v >= 0 && v <= static_cast<Int128>(UINT64_MAX)) return static_cast<std::uint64_t>(v);
  throw Fault("integer overflow");
}

const char* op_text(Op op) {
  switch (op) {
    case Op::kAdd: return "+";
    case Op::kSub: return "-";
    case Op::kMul: return "*";
    case Op::kDiv: return "/";
    case Op::kFloorDiv: return "//";
    case Op::kMod: return "%";
    case Op::kPow: return "**";
    default: return "?";
  }
}

[[noreturn]] void bad_operands(Op op, const json::value& a, const json::value& b) {
  throw Fault(std::string("unsupported operand types for ") + op_text(op) + ": '" + std::string(json_type_name(a)) +
              "' and '" + std::string(json_type_name(b)) + "'");
}

json::value repeat(const json::value& seq, Int128 times) {
  if (seq.is_string()) {
    std::string out;
    for (Int128 i = 0; i < times; ++i) out += seq.get_string();
    return json::string(out);
  }
  json::array out;
  for (Int128 i = 0; i < times; ++i)
    for (const auto& x : seq.get_array()) out.push_back(x);
  return out;
}

json::value arithmetic(Op op, const json::value& a, const json::value& b) {
  if (numeric(a) && numeric(b)) {
    const bool ints = integral(a) && integral(b);
    if (ints) {
      const Int128 x = as_int(a), y = as_int(b);
      switch (op) {
        case Op::kAdd: return from_int(x + y);
        case Op::kSub: return from_int(x - y);
        case Op::kMul: {
          Int128 r;
          if (__builtin_mul_overflow(x, y, &r)) throw Fault("integer overflow");
          return from_int(r);
        }
        case Op::kFloorDiv:
        case Op::kMod: {
          if (y == 0) throw Fault("integer division or modulo by zero");
          Int128 q = x / y, r = x % y;
          if (r != 0 && ((r < 0) != (y < 0))) {
            --q;
            r += y;
          }
          return from_int(op == Op::kFloorDiv ? q : r);
        }
        case Op::kPow:
          if (y >= 0) {
            if (x == 0 || x == 1) return from_int(y == 0 ? 1 : x);
            if (x == -1) return from_int(y % 2 == 0 ? 1 : -1);
            if (y > 64) throw Fault("integer overflow");
            Int128 r = 1;
            for (Int128 i = 0; i < y; ++i) {
              r *= x;  // |x| >= 2 and y <= 64 keep this inside 128 bits until the check
              if (r > static_cast<Int128>(UINT64_MAX) || r < INT64_MIN) throw Fault("integer overflow");
            }
            return from_int(r);
          }
          break;
        default: break;
      }
    }
    const double x = as_double(a), y = as_double(b);
    switch (op) {
      case Op::kAdd: return x + y;
      case Op::kSub: return x - y;
      case Op::kMul: return x * y;
      case Op::kDiv:
        if (y == 0) throw Fault("division by zero");
        return x / y;
      case Op::kFloorDiv:
        if (y == 0) throw Fault("float floor division by zero");
        return std::floor(x / y);
      case Op::kMod: {
        if (y == 0) throw Fault("float modulo by zero");
        double r = std::fmod(x, y);
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return r;
      }
      case Op::kPow: return std::pow(x, y);
      default: break;
    }
  }
  if (op == Op::kAdd && a.is_string() && b.is_string()) {
    json::string s = a.get_string();
    s.append(b.get_string());
    return s;
  }
  if (op == Op::kAdd && a.is_array() && b.is_array()) {
    json::array r = a.get_array();
    for (const auto& x : b.get_array()) r.push_back(x);
    return r;
  }
  if (op == Op::kMul && (a.is_string() || a.is_array()) && integral(b)) return repeat(a, as_int(b));
  if (op == Op::kMul && (b.is_string() || b.is_array()) && integral(a)) return repeat(b, as_int(a));
  bad_operands(op, a, b);
}

bool compare(Op op, const json::value& a, const json::value& b) {
  switch (op) {
    case Op::kEq: return equals(a, b);
    case Op::kNe: return !equals(a, b);
    case Op::kLt: return less(a, b);
    case Op::kLe: return !less(b, a);
    case Op::kGt: return less(b, a);
    case Op::kGe: return !less(a, b);
    case Op::kIn: return contains(b, a);
    case Op::kNotIn: return !contains(b, a);
    default: return false;
  }
}

class Renderer {
 public:
  Renderer(const std::string& name, const json::object& context, std::string& out)
      : name_(name), context_(context), out_(out) {}

  void body(const Body& b) {
    for (const Node& n : b.nodes) node(n);
  }

 private:
  [[noreturn]] void fault(int line, const std::string& what) const {
    throw TemplateError(name_ + ":" + std::to_string(line) + ": " + what);
  }

  void node(const Node& n) {
    switch (n.kind) {
      case NodeKind::kText: out_ += n.text; break;
      case NodeKind::kOutput: {
        Val v = eval(*n.expr);
        const json::value& x = v.get();
        if (x.is_string()) out_.append(x.get_string().data(), x.get_string().size());
        else append_str(out_, x);
        break;
      }
      case NodeKind::kIf:
        for (std::size_t i = 0; i < n.conditions.size(); ++i) {
          if (korvantis::truthy(eval(*n.conditions[i]).get())) {
            body(n.bodies[i]);
            return;
          }
        }
        if (n.bodies.size() > n.conditions.size()) body(n.bodies.back());
        break;
      case NodeKind::kFor: render_for(n); break;
      case NodeKind::kSet: {
        Val v = eval(*n.expr);
        if (n.targets.size() == 1) {
          assign(n.targets[0], std::move(v).take());
        } else {
          json::value all = std::move(v).take();
          unpack(n, all, [&](std::size_t i, const json::value& x) { assign(n.targets[i], x); });
        }
        break;
      }
      case NodeKind::kSetBlock: {
        std::string saved;
        saved.swap(out_);
        try {
          body(n.bodies[0]);
        } catch (...) {
          out_.swap(saved);
          throw;
        }
        out_.swap(saved);
        assign(n.targets[0], json::string(saved));
        break;
      }
    }
  }

  // Bound in the innermost scope (the template, or one pass of a loop).
  void assign(std::string_view name, json::value v) {
    for (std::size_t i = bindings_.size(); i > frame_; --i) {
      Binding& b = bindings_[i - 1];
      if (b.name == name) {
        b.ref = nullptr;
        b.own = std::move(v);
        return;
      }
    }
    bindings_.push_back(Binding{name, nullptr, std::move(v), nullptr});
  }

  template <class F>
  void unpack(const Node& n, const json::value& item, F&& bind) {
    if (!item.is_array() || item.get_array().size() != n.targets.size())
      fault(n.line, "cannot unpack '" + std::string(json_type_name(item)) + "' into " +
                        std::to_string(n.targets.size()) + " names");
    for (std::size_t i = 0; i < n.targets.size(); ++i) bind(i, item.get_array()[i]);
  }

  void render_for(const Node& n) {
    Val seq = eval(*n.expr);
    const json::value& s = seq.get();
    // Mapping keys and string characters become values of their own.
    json::array owned;
    const json::array* list = nullptr;
    if (s.is_array()) {
      list = &s.get_array();
    } else if (s.is_object()) {
      for (const auto& kv : s.get_object()) owned.emplace_back(kv.key());
      list = &owned;
    } else if (s.is_string()) {
      std::string_view str = s.get_string();
      for (std::size_t i = 0; i < str.size();) {
        std::size_t len = 1;
        while (i + len < str.size() && (static_cast<unsigned char>(str[i + len]) & 0xC0) == 0x80) ++len;
        owned.emplace_back(str.substr(i, len));
        i += len;
      }
      list = &owned;
    } else {
      fault(n.line, "'" + std::string(json_type_name(s)) + "' object is not iterable");
    }

    // The items stay in place while bindings come and go, even when the
    // list is held by a binding that moves; the list value itself may not.
    const json::value* items = list->data();
    const std::size_t count = list->size();

    const std::size_t base = bindings_.size();
    const std::size_t saved_frame = frame_;
    if (bindings_.capacity() == 0) bindings_.reserve(16);
    for (const auto& t : n.targets) bindings_.push_back(Binding{t, nullptr, {}, nullptr});
    std::vector<const json::value*> kept;  // with an "if" filter: the items it keeps
    if (n.cond) {  // the filter sees the loop variables, not `loop`
      for (std::size_t i = 0; i < count; ++i) {
        bind_targets(n, base, items[i]);
        if (korvantis::truthy(eval(*n.cond).get())) kept.push_back(&items[i]);
      }
    }
    LoopState state;
    state.length = static_cast<std::int64_t>(n.cond ? kept.size() : count);
    bindings_.push_back(Binding{"loop", nullptr, {}, &state});
    frame_ = bindings_.size();
    try {
      for (; state.index0 < state.length; ++state.index0) {
        const auto i = static_cast<std::size_t>(state.index0);
        bind_targets(n, base, n.cond ? *kept[i] : items[i]);
        body(n.bodies[0]);
        bindings_.resize(frame_);
      }
    } catch (...) {
      bindings_.resize(base);
      frame_ = saved_frame;
      throw;
    }
    bindings_.resize(base);
    frame_ = saved_frame;
    if (state.length == 0 && n.bodies.size() > 1) body(n.bodies[1]);
  }

  void bind_targets(const Node& n, std::size_t base, const json::value& item) {
    if (n.targets.size() == 1) {
      bindings_[base].ref = &item;
      return;
    }
    unpack(n, item, [&](std::size_t i, const json::value& x) { bindings_[base + i].ref = &x; });
  }

  // ---- expressions -------------------------------------------------------

  Val eval(const Expr& e) {
    Val v;
    resolve(e, v, true);
    return v;
  }

  // How an undefined expression is named in messages: "col.nme", "row['x']".
  std::string describe(const Expr& e, const json::value* key = nullptr) const {
    switch (e.kind) {
      case ExprKind::kName: return e.name;
      case ExprKind::kAttr: return describe(*e.args[0]) + "." + e.name;
      case ExprKind::kItem: {
        std::string s = describe(*e.args[0]) + "[";
        if (key) append_repr(s, *key);
        else if (e.args[1]->kind == ExprKind::kLiteral) append_repr(s, e.args[1]->value);
        else s += "...";
        return s + "]";
      }
      default: return "expression";
    }
  }

  [[noreturn]] void undefined(const Expr& e, const json::value* key = nullptr) const {
    throw UndefinedError(name_, e.line, describe(e, key));
  }

  Binding* find_binding(std::string_view name) {
    for (std::size_t i = bindings_.size(); i > 0; --i)
      if (bindings_[i - 1].name == name) return &bindings_[i - 1];
    return nullptr;
  }

  const json::value* lookup(std::string_view name) {
    if (Binding* b = find_binding(name)) {
      if (b->loop) {  // a bare `loop`: its mapping, as it is now
        json::object o;
        for (const char* f : {"index", "index0", "revindex", "revindex0", "first", "last", "length"})
          b->loop->field(f, o[f]);
        b->own = std::move(o);
      }
      return &b->get();
    }
    auto it = context_.find(name);
    return it == context_.end() ? nullptr : &it->value();
  }

  // Sub-value of `base`: a reference when the base is one, a copy otherwise.
  static void select(const Val& base, const json::value& member, Val& out) {
    if (base.ref) out.ref = &member;
    else out.own.emplace(member);
  }

  // Evaluates `e` into `out`. An undefined name, attribute or key raises
  // UndefinedError when `strict`, else returns false.
  bool resolve(const Expr& e, Val& out, bool strict) {
    switch (e.kind) {
      case ExprKind::kName: {
        const json::value* v = lookup(e.name);
        if (!v) {
          if (strict) undefined(e);
          return false;
        }
        out.ref = v;
        return true;
      }
      case ExprKind::kAttr: {
        if (e.args[0]->kind == ExprKind::kName) {  // `loop.index` and friends without a mapping
          const Binding* b = find_binding(e.args[0]->name);
          if (b && b->loop) {
            if (b->loop->field(e.name, out.own.emplace())) return true;
            if (strict) undefined(e);
            return false;
          }
        }
        Val base;
        if (!resolve(*e.args[0], base, strict)) return false;
        const json::value& b = base.get();
        if (b.is_object()) {
          if (auto it = b.get_object().find(e.name); it != b.get_object().end()) {
            select(base, it->value(), out);
            return true;
          }
        }
        if (strict) undefined(e);
        return false;
      }
      case ExprKind::kItem: {
        Val base;
        if (!resolve(*e.args[0], base, strict)) return false;
        Val key = eval(*e.args[1]);
        const json::value& b = base.get();
        const json::value& k = key.get();
        if (b.is_object() && k.is_string()) {
          if (auto it = b.get_object().find(k.get_string()); it != b.get_object().end()) {
            select(base, it->value(), out);
            return true;
          }
        } else if (b.is_array() && (k.is_int64() || k.is_uint64())) {
          const auto& a = b.get_array();
          Int128 i = as_int(k);
          if (i < 0) i += static_cast<Int128>(a.size());
          if (i >= 0 && i < static_cast<Int128>(a.size())) {
            select(base, a[static_cast<std::size_t>(i)], out);
            return true;
          }
        } else if (b.is_string() && (k.is_int64() || k.is_uint64())) {  // one character
          std::string_view str = b.get_string();
          std::vector<std::size_t> starts;
          for (std::size_t i = 0; i < str.size(); ++i)
            if ((static_cast<unsigned char>(str[i]) & 0xC0) != 0x80) starts.push_back(i);
          Int128 i = as_int(k);
          if (i < 0) i += static_cast<Int128>(starts.size());
          if (i >= 0 && i < static_cast<Int128>(starts.size())) {
            const auto n = static_cast<std::size_t>(i);
            const std::size_t at = starts[n];
            const std::size_t end = n + 1 < starts.size() ? starts[n + 1] : str.size();
            out.own.emplace(json::string(str.substr(at, end - at)));
            return true;
          }
        }
        if (strict) undefined(e, &k);
        return false;
      }
      default:
        try {
          out = compute(e);
        } catch (const Fault& f) {
          fault(e.line, f.what());
        }
        return true;
    }
  }

  Val compute(const Expr& e) {
    switch (e.kind) {
      case ExprKind::kLiteral: return Val::of(e.value);
      case ExprKind::kList: {
        json::array a;
        a.reserve(e.args.size());
        for (const auto& x : e.args) a.push_back(eval(*x).take());
        return Val::owned(std::move(a));
      }
      case ExprKind::kDict: {
        json::object o;
        for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
          Val k = eval(*e.args[i]);
          if (!k.get().is_string()) throw Fault("mapping keys must be strings");
          o[k.get().get_string()] = eval(*e.args[i + 1]).take();
        }
        return Val::owned(std::move(o));
      }
      case ExprKind::kNeg:
      case ExprKind::kPos: {
        Val v = eval(*e.args[0]);
        const json::value& x = v.get();
        if (!numeric(x)) throw Fault("bad operand type for unary " + std::string(e.kind == ExprKind::kNeg ? "-" : "+") +
                                     ": '" + std::string(json_type_name(x)) + "'");
        if (e.kind == ExprKind::kPos) return Val::owned(x.is_bool() ? json::value(as_int(x) != 0 ? 1 : 0) : x);
        if (x.is_double()) return Val::owned(-x.get_double());
        return Val::owned(from_int(-as_int(x)));
      }
      case ExprKind::kNot: return Val::owned(!korvantis::truthy(eval(*e.args[0]).get()));
      case ExprKind::kAnd: {
        Val a = eval(*e.args[0]);
        return korvantis::truthy(a.get()) ? eval(*e.args[1]) : a;
      }
      case ExprKind::kOr: {
        Val a = eval(*e.args[0]);
        return korvantis::truthy(a.get()) ? a : eval(*e.args[1]);
      }
      case ExprKind::kBinary: {
        Val a = eval(*e.args[0]);
        Val b = eval(*e.args[1]);
        if (e.op == Op::kConcat) {
          std::string s;
          append_str(s, a.get());
          append_str(s, b.get());
          return Val::owned(json::string(s));
        }
        return Val::owned(arithmetic(e.op, a.get(), b.get()));
      }
      case ExprKind::kCompare: {
        Val left = eval(*e.args[0]);
        for (std::size_t i = 0; i < e.ops.size(); ++i) {
          Val right = eval(*e.args[i + 1]);
          if (!compare(e.ops[i], left.get(), right.get())) return Val::owned(false);
          left = std::move(right);
        }
        return Val::owned(true);
      }
      case ExprKind::kCond:
        if (korvantis::truthy(eval(*e.args[0]).get())) return eval(*e.args[1]);
        if (e.args[2]) return eval(*e.args[2]);
        return Val::owned(json::string());
      case ExprKind::kFilter: return apply_filter(e);
      case ExprKind::kTest: {
        Val input;
        const bool defined = resolve(*e.args[0], input, !e.lenient);
        std::vector<json::value> args;
        for (std::size_t i = 1; i < e.args.size(); ++i) args.push_back(eval(*e.args[i]).take());
        const bool r = e.test(defined ? &input.get() : nullptr, args);
        return Val::owned(r != e.negated);
      }
      default: return Val::owned(nullptr);
    }
  }

  Val apply_filter(const Expr& e) {
    Val input;
    const bool defined = resolve(*e.args[0], input, !e.lenient);
    if (!defined)  // "default" of an undefined value
      return e.args.size() > 1 ? eval(*e.args[1]) : Val::owned(json::string());
    std::vector<json::value> args;
    args.reserve(e.args.size() - 1);
    for (std::size_t i = 1; i < e.args.size(); ++i) args.push_back(eval(*e.args[i]).take());
    return Val::owned((*e.filter)(input.get(), args));
  }

  const std::string& name_;
  const json::object& context_;
  std::string& out_;
  // A value referenced while an expression is evaluated never outlives a
  // push: statements bind, expressions only read. Loop variables refer to
  // items, which stay in place when a binding holding their list moves.
  std::vector<Binding> bindings_;
  std::size_t frame_ = 0;         // first binding of the innermost scope
};

}  // namespace

void render(const Body& body, const std::string& name, const json::object& context, std::string& out) {
  Renderer(name, context, out).body(body);
}

}  // namespace korvantis::jinja::detail
