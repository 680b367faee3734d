/*
 * Turns path templates such as "/items/{id:int}" into lists of literal and placeholder tokens, and
 * matches request paths against them by trying capture lengths from longest to shortest and
 * backing off when later tokens fail. A Router keeps routes in the order they were added. It puts
 * its prefix in front of each path and its tags and dependencies ahead of each route's own.
 * include_router copies another router's routes in the same way. match returns the first route
 * whose path and method both fit, and otherwise notes whether some path matched without its
 * method.
 */
#include <korvantis/web/router.hpp>

#include <algorithm>

#include <korvantis/base/errors.hpp>

namespace korvantis::web {

namespace {

// Bytes at or above 0x80 count as word characters, so non-ASCII placeholder names are accepted
// byte by byte.
bool is_word(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Length of the leading run of ASCII digits: "12a" gives 2, and "" or "a1" gives 0.
std::size_t digit_run(std::string_view s) noexcept {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return n;
}

// An empty prefix is allowed. Otherwise it needs a leading '/' and no trailing '/', so "/api" +
// "/items" joins to "/api/items" with no doubled slash.
void check_prefix(std::string_view prefix) {
  if (prefix.empty()) return;
  if (prefix.front() != '/') throw ValueError("A path prefix must start with '/': " + std::string(prefix));
  if (prefix.back() == '/') throw ValueError("A path prefix must not end with '/': " + std::string(prefix));
}

// The elements of a come first, then those of b; callers rely on this order to put outer tags and
// dependencies ahead of inner ones.
template <class T>
std::vector<T> concat(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

Route::Route(std::string path, Endpoint endpoint, RouteOptions options)
    : tags(std::move(options.tags)),
      path_(std::move(path)),
      methods_(std::move(options.methods)),
      dependencies_(std::move(options.dependencies)),
      endpoint_(std::move(endpoint)),
      name_(std::move(options.name)) {
  // An empty path is accepted; any other path must begin with '/'.
  if (!path_.empty() && path_.front() != '/') throw ValueError("Routed paths must start with '/': " + path_);
  if (!endpoint_) throw ValueError("A route needs an endpoint: " + path_);
  // With no methods given, GET is used. Names are uppercased in ASCII only, and HEAD is added once
  // whenever GET is present.
  if (methods_.empty()) methods_.push_back("GET");
  for (auto& m : methods_) std::transform(m.begin(), m.end(), m.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  });
  if (std::find(methods_.begin(), methods_.end(), "GET") != methods_.end() &&
      std::find(methods_.begin(), methods_.end(), "HEAD") == methods_.end()) {
    methods_.push_back("HEAD");
  }

  // Example: "/items/{id:int}/x" gives a literal "/items/", an int token "id" and a literal "/x".
  std::string_view rest = path_;
  std::string literal;
  std::vector<std::string> names;
  while (!rest.empty()) {
    auto open = rest.find('{');
    if (open == std::string_view::npos) {
      literal.append(rest);
      break;
    }
    auto close = rest.find('}', open);
    // A '{' with no closing '}' is kept as literal text. So is one whose name is empty or has
    // non-word characters, such as "{a b}". Scanning then resumes just past that '{'.
    std::string_view inner = close == std::string_view::npos ? std::string_view() : rest.substr(open + 1, close - open - 1);
    auto colon = inner.find(':');
    std::string_view name = inner.substr(0, colon);
    bool valid = close != std::string_view::npos && !name.empty() && std::all_of(name.begin(), name.end(), is_word);
    if (!valid) {  // not a placeholder: literal text, as written
      literal.append(rest.substr(0, open + 1));
      rest.remove_prefix(open + 1);
      continue;
    }
    // Without a colon the converter is str; any name outside str, int, float and path throws.
    std::string_view converter = colon == std::string_view::npos ? "str" : inner.substr(colon + 1);
    Kind kind;
    if (converter == "str") {
      kind = Kind::kStr;
    } else if (converter == "int") {
      kind = Kind::kInt;
    } else if (converter == "float") {
      kind = Kind::kFloat;
    } else if (converter == "path") {
      kind = Kind::kPath;
    } else {
      throw ValueError("Unknown path converter '" + std::string(converter) + "' in " + path_);
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      throw ValueError("Duplicated param name " + std::string(name) + " at path " + path_);
    }
    names.emplace_back(name);
    literal.append(rest.substr(0, open));
    // Literal text between placeholders is merged into one token, and an empty literal is never
    // pushed, so "{a}{b}" gives two placeholder tokens side by side.
    if (!literal.empty()) tokens_.push_back(Token{Kind::kLiteral, std::move(literal)});
    literal.clear();
    tokens_.push_back(Token{kind, std::string(name)});
    rest.remove_prefix(close + 1);
  }
  if (!literal.empty()) tokens_.push_back(Token{Kind::kLiteral, std::move(literal)});
}

// Placeholder names, in the order they appear in the path.
std::vector<std::string> Route::param_names() const {
  std::vector<std::string> out;
  for (const auto& t : tokens_) {
    if (t.kind != Kind::kLiteral) out.push_back(t.text);
  }
  return out;
}

// Exact, case-sensitive comparison against the uppercased list, so callers must pass an uppercase
// method.
bool Route::allows(std::string_view method) const noexcept {
  return std::find(methods_.begin(), methods_.end(), method) != methods_.end();
}

// On success params hold views into the token names and into `path`, so `path` must outlive their
// use.
bool Route::match(std::string_view path, std::vector<std::pair<std::string_view, std::string_view>>& params) const {
  params.clear();
  return match_from(0, path, params);
}

// Greedy with backtracking, as an anchored regular expression would match.
bool Route::match_from(std::size_t index, std::string_view rest,
                       std::vector<std::pair<std::string_view, std::string_view>>& params) const {
  if (index == tokens_.size()) return rest.empty();
  const Token& token = tokens_[index];
  // Pushes a candidate capture, recurses, and pops it on failure, so params ends up holding only
  // the chain that matched.
  auto try_length = [&](std::size_t n) {
    params.emplace_back(token.text, rest.substr(0, n));
    if (match_from(index + 1, rest.substr(n), params)) return true;
    params.pop_back();
    return false;
  };
  switch (token.kind) {
    case Kind::kLiteral:
      return rest.starts_with(token.text) && match_from(index + 1, rest.substr(token.text.size()), params);
    case Kind::kStr: {
      // str takes one or more characters up to the next '/'. When there is no slash, find returns
      // npos and min gives the whole remainder.
      std::size_t max = std::min(rest.find('/'), rest.size());
      for (std::size_t n = max; n >= 1; --n) {
        if (try_length(n)) return true;
      }
      return false;
    }
    case Kind::kInt: {
      // int tries the longest digit run first: "123/x" tries 3, then 2, then 1.
      for (std::size_t n = digit_run(rest); n >= 1; --n) {
        if (try_length(n)) return true;
      }
      return false;
    }
    case Kind::kFloat: {
      // [0-9]+(\.[0-9]+)?
      std::size_t whole = digit_run(rest);
      if (whole == 0) return false;
      // "3.14" is tried as "3.14", "3.1" and then "3". For "3." no fractional length exists, so
      // only whole-number lengths are tried.
      if (whole < rest.size() && rest[whole] == '.') {
        std::size_t frac = digit_run(rest.substr(whole + 1));
        for (std::size_t n = frac; n >= 1; --n) {
          if (try_length(whole + 1 + n)) return true;
        }
      }
      for (std::size_t n = whole; n >= 1; --n) {
        if (try_length(n)) return true;
      }
      return false;
    }
    case Kind::kPath: {
      // path may be empty and may cross slashes. The n-- > 0 form runs n from rest.size() down to
      // 0 inclusive without wrapping around.
      for (std::size_t n = rest.size() + 1; n-- > 0;) {
        if (try_length(n)) return true;
      }
      return false;
    }
  }
  return false;
}

Router::Router(RouterOptions options)
    : prefix_(std::move(options.prefix)), tags_(std::move(options.tags)), dependencies_(std::move(options.dependencies)) {
  // The prefix is checked once here; api_route later joins it to each path as plain text.
  check_prefix(prefix_);
}

Router::~Router() = default;

// The router's tags and dependencies go ahead of the route's own.
Route& Router::api_route(std::string path, Endpoint endpoint, RouteOptions options) {
  options.tags = concat(tags_, options.tags);
  options.dependencies = concat(dependencies_, options.dependencies);
  routes_.emplace_back(prefix_ + path, std::move(endpoint), std::move(options));
  return routes_.back();
}

Route& Router::add(std::string path, Endpoint endpoint, RouteOptions options, std::string_view method) {
  // The method comes from the helper that calls add, so methods given in options are refused
  // rather than merged.
  if (!options.methods.empty()) throw ValueError("methods is given by the declaration itself: " + path);
  options.methods.emplace_back(method);
  return api_route(std::move(path), std::move(endpoint), std::move(options));
}

Route& Router::get(std::string path, Endpoint endpoint, RouteOptions options) {
  return add(std::move(path), std::move(endpoint), std::move(options), "GET");
}
Route& Router::post(std::string path, Endpoint endpoint, RouteOptions options) {
  return add(std::move(path), std::move(endpoint), std::move(options), "POST");
}
Route& Router::put(std::string path, Endpoint endpoint, RouteOptions options) {
  return add(std::move(path), std::move(endpoint), std::move(options), "PUT");
}
Route& Router::patch(std::string path, Endpoint endpoint, RouteOptions options) {
  return add(std::move(path), std::move(endpoint), std::move(options), "PATCH");
}
Route& Router::delete_(std::string path, Endpoint endpoint, RouteOptions options) {
  return add(std::move(path), std::move(endpoint), std::move(options), "DELETE");
}

// Each copied path is the include prefix followed by the other router's full path, which already
// has that router's prefix. Routes added to `other` later are not copied.
void Router::include_router(const Router& other, IncludeOptions options) {
  check_prefix(options.prefix);
  for (const Route& route : other.routes_) {
    RouteOptions copy{
        .methods = route.methods(),
        .dependencies = concat(options.dependencies, route.dependencies()),
        .tags = concat(options.tags, route.tags),
        .name = route.name(),
    };
    routes_.emplace_back(options.prefix + route.path(), route.endpoint(), std::move(copy));
  }
}

// Routes are tried in the order they were added, and the first one whose path matches and which
// allows the method wins. path_matched lets the caller tell a path that exists under another
// method from a path that no route has.
RouteMatch Router::match(std::string_view method, std::string_view path,
                         std::vector<std::pair<std::string_view, std::string_view>>& params) const {
  RouteMatch result;
  for (const Route& route : routes_) {
    if (!route.match(path, params)) continue;
    if (route.allows(method)) {
      result.route = &route;
      return result;
    }
    result.path_matched = true;
  }
  // Captures left by a path that matched under a disallowed method are cleared, so a failed match
  // always returns no params.
  params.clear();
  return result;
}

}  // namespace korvantis::web
