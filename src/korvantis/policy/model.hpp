#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvantis/policy/errors.hpp>

namespace korvantis::policy {

namespace detail {
class Matcher;
}

/// How the effects of the matching policy rows combine into one decision.
enum class Effect {
  kAllowOverride,  ///< some(where (p.eft == allow))
  kDenyOverride,   ///< !some(where (p.eft == deny))
  kAllowAndDeny,   ///< some(where (p.eft == allow)) && !some(where (p.eft == deny))
  kPriority,       ///< priority(p.eft) || deny: the first matching row decides
};

/// An access-control model in the Casbin model language:
///
///     [request_definition]   r = sub, obj, act
///     [policy_definition]    p = sub, obj, act        (an "eft" token carries allow/deny)
///     [role_definition]      g = _, _                 (g = _, _, _ : roles within a domain)
///     [policy_effect]        e = some(where (p.eft == allow))
///     [matchers]             m = g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act
///
/// Lines starting with '#' or ';' are comments; a line ending in '\' goes on
/// on the next line. The matcher knows ==, !=, &&, ||, !, parentheses, quoted
/// texts, true/false, r.<token>, p.<token>, the role functions of the role
/// definitions and keyMatch(path, pattern). It is checked when parsed: every
/// fault throws ModelError naming the line. Immutable; copies share the parse.
class Model {
 public:
  /// Parses the file at `path`. Throws ModelError (with the path as source)
  /// for a bad model, std::filesystem::filesystem_error when it cannot be read.
  static Model from_file(const std::filesystem::path& path);
  /// Parses `text`; `source` names it in errors.
  static Model from_text(std::string_view text, std::string source = "<model>");

  /// The request tokens ("sub", "obj", "act").
  const std::vector<std::string>& request_tokens() const noexcept;
  /// The tokens of policy type `ptype` ("p", "p2", ...); nullptr when undefined.
  const std::vector<std::string>* policy_tokens(std::string_view ptype) const noexcept;
  /// The defined policy types, in file order.
  std::vector<std::string> policy_types() const;
  /// The number of values of role type `gtype` ("g", "g2", ...): 2, or 3 with
  /// a domain; none when undefined.
  std::optional<std::size_t> role_arity(std::string_view gtype) const noexcept;
  /// The defined role types, in file order.
  std::vector<std::string> role_types() const;
  /// The number of values a row of `ptype` (policy or role type) holds; none when undefined.
  std::optional<std::size_t> row_size(std::string_view ptype) const noexcept;
  /// Position of the "eft" token in the "p" definition, if it has one.
  std::optional<std::size_t> effect_index() const noexcept;
  Effect effect() const noexcept;
  /// The matcher as written.
  const std::string& matcher_text() const noexcept;
  const std::string& source() const noexcept;

  const detail::Matcher& matcher() const noexcept;

  struct Impl;

 private:
  explicit Model(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace korvantis::policy
