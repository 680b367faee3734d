#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korvantis/base/task.hpp>
#include <korvantis/web/dependency.hpp>
#include <korvantis/web/http.hpp>

namespace korvantis::web {

/// An endpoint: receives the request's context once the route's dependencies
/// have been evaluated, and returns the reply.
using Endpoint = std::function<Task<Response>(Context&)>;

/// Options of one route declaration.
struct RouteOptions {
  std::vector<std::string> methods{};  ///< empty: GET; GET also answers HEAD
  std::vector<AnyDependency> dependencies{};
  std::vector<std::string> tags{};
  std::string name{};
};

/// A declared route. The path template holds placeholders "{name}" or
/// "{name:converter}" with the converters str (one segment, the default),
/// int, float and path (the rest of the path, "/" included).
class Route {
 public:
  Route(std::string path, Endpoint endpoint, RouteOptions options);

  const std::string& path() const noexcept { return path_; }
  const std::vector<std::string>& methods() const noexcept { return methods_; }
  const std::vector<AnyDependency>& dependencies() const noexcept { return dependencies_; }
  const Endpoint& endpoint() const noexcept { return endpoint_; }
  const std::string& name() const noexcept { return name_; }
  /// The names of the path parameters, in order.
  std::vector<std::string> param_names() const;

  /// Writable: the bootstrap rewrites them before inclusion.
  std::vector<std::string> tags;

  /// Whether `path` matches; fills `params` (views into `path` and this route).
  bool match(std::string_view path, std::vector<std::pair<std::string_view, std::string_view>>& params) const;
  bool allows(std::string_view method) const noexcept;

 private:
  enum class Kind { kLiteral, kStr, kInt, kFloat, kPath };
  struct Token {
    Kind kind;
    std::string text;  // literal text or parameter name
  };
  bool match_from(std::size_t token, std::string_view rest,
                  std::vector<std::pair<std::string_view, std::string_view>>& params) const;

  std::string path_;
  std::vector<std::string> methods_;
  std::vector<AnyDependency> dependencies_;
  Endpoint endpoint_;
  std::string name_;
  std::vector<Token> tokens_;
};

struct RouterOptions {
  std::string prefix{};
  std::vector<std::string> tags{};
  std::vector<AnyDependency> dependencies{};  ///< put before every route's own
};

/// Options of include_router.
struct IncludeOptions {
  std::string prefix{};
  std::vector<std::string> tags{};            ///< put before the routes' tags
  std::vector<AnyDependency> dependencies{};  ///< put before the routes' dependencies
};

/// Outcome of a lookup.
struct RouteMatch {
  const Route* route = nullptr;  ///< the route that serves path and method
  bool path_matched = false;     ///< some route serves the path with another method
};

/// A list of routes with a prefix, tags and dependencies of its own. Routes
/// are declared while the application is built, before serving; afterwards
/// the router is only read and may serve any number of loops at once.
class Router {
 public:
  explicit Router(RouterOptions options = {});
  virtual ~Router();
  Router(const Router&) = default;
  Router(Router&&) noexcept = default;
  Router& operator=(const Router&) = default;
  Router& operator=(Router&&) noexcept = default;

  const std::string& prefix() const noexcept { return prefix_; }
  const std::vector<std::string>& tags() const noexcept { return tags_; }
  const std::vector<AnyDependency>& dependencies() const noexcept { return dependencies_; }

  /// Declares a route at prefix() + path with the router's tags and
  /// dependencies before the route's own. Throws ValueError for a malformed
  /// template. The reference stays valid while the router lives.
  Route& api_route(std::string path, Endpoint endpoint, RouteOptions options = {});
  Route& get(std::string path, Endpoint endpoint, RouteOptions options = {});
  Route& post(std::string path, Endpoint endpoint, RouteOptions options = {});
  Route& put(std::string path, Endpoint endpoint, RouteOptions options = {});
  Route& patch(std::string path, Endpoint endpoint, RouteOptions options = {});
  Route& delete_(std::string path, Endpoint endpoint, RouteOptions options = {});

  std::deque<Route>& routes() noexcept { return routes_; }
  const std::deque<Route>& routes() const noexcept { return routes_; }

  /// Copies `other`'s routes, as they are now, under options.prefix with
  /// options.tags and options.dependencies put first.
  void include_router(const Router& other, IncludeOptions options = {});

  /// The first route, in declaration order, that serves path and method.
  RouteMatch match(std::string_view method, std::string_view path,
                   std::vector<std::pair<std::string_view, std::string_view>>& params) const;

 private:
  Route& add(std::string path, Endpoint endpoint, RouteOptions options, std::string_view method);

  std::string prefix_;
  std::vector<std::string> tags_;
  std::vector<AnyDependency> dependencies_;
  std::deque<Route> routes_;
};

}  // namespace korvantis::web
