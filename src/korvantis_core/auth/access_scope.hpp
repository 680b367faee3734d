#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <korvantis/regex/regex.hpp>

namespace korvantis_core {

/// One guarded route's rule: the HTTP method and request paths it covers and
/// the role, action and object that guard it. Immutable; build it with every
/// field named:
///   AuthDataRule{.method = "GET", .pattern = AuthDataRule::convert_path_to_regex("/users/{id}"),
///                .data_role = std::nullopt, .data_act = "read", .data_obj = "user"}
struct AuthDataRule {
  const std::string method;                    ///< as the route declaration spelled it
  const korvantis::regex::Regex pattern;       ///< searched for in the request path
  const std::optional<std::string> data_role;  ///< none: the router had no role
  const std::optional<std::string> data_act;
  const std::optional<std::string> data_obj;

  /// The pattern of a path template: "{name:converter}" loses its converter,
  /// "{name}" becomes the group (?P<name>[^/]+), "$" closes it; literal text
  /// is not escaped. "/users/{id}" gives "/users/(?P<id>[^/]+)$". Throws
  /// korvantis::ValueError when the result does not compile (a name used
  /// twice, a name starting with a digit). Thread-safe.
  static korvantis::regex::Regex convert_path_to_regex(std::string_view path);
};

}  // namespace korvantis_core
