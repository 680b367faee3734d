#pragma once

// Reading a model text (model_text.cpp): the section reader, then one builder
// per section. Not API. Every fault throws ModelError naming the line.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korvantis/policy/detail/matcher.hpp>
#include <korvantis/policy/model.hpp>

namespace korvantis::policy::detail {

/// One `key = value` line of a section; a continued line is named by its first line.
struct ModelEntry {
  std::string key;
  std::string value;
  int line = 0;
};

/// The entries of each section, in file order; empty when the section is absent
/// or has no entries.
struct ModelSections {
  std::vector<ModelEntry> request;   ///< [request_definition]
  std::vector<ModelEntry> policy;    ///< [policy_definition]
  std::vector<ModelEntry> role;      ///< [role_definition]
  std::vector<ModelEntry> effect;    ///< [policy_effect]
  std::vector<ModelEntry> matchers;  ///< [matchers]
};

/// Policy types with their tokens, in file order.
using PolicyTypes = std::vector<std::pair<std::string, std::vector<std::string>>>;
/// Role types with their arities, in file order.
using RoleTypes = std::vector<std::pair<std::string, std::size_t>>;

/// Splits `text` into sections: comments and blank lines dropped, lines ending
/// in '\' joined with the next, each key checked against its section's letter.
ModelSections read_sections(std::string_view text, const std::string& source);

/// Fails (line 0) on the first of request, policy, effect and matchers that is missing.
void require_sections(const ModelSections& sections, const std::string& source);

/// The tokens of `r`, the only key allowed.
std::vector<std::string> build_request(const std::vector<ModelEntry>& entries, const std::string& source);
/// Every policy type; `p` must be one of them.
PolicyTypes build_policies(const std::vector<ModelEntry>& entries, const std::string& source);
/// Every role type: `_, _` or `_, _, _` (with a domain). The section is optional.
RoleTypes build_roles(const std::vector<ModelEntry>& entries, const std::string& source);
/// The one effect expression, whitespace aside.
Effect build_effect(const std::vector<ModelEntry>& entries, const std::string& source);

struct BuiltMatcher {
  std::string text;  ///< as written
  Matcher matcher;
};
/// The `m` matcher, parsed and checked against the request, policy (`p`) and role types.
BuiltMatcher build_matcher(const std::vector<ModelEntry>& entries, const std::string& source,
                           const std::vector<std::string>& request, const std::vector<std::string>& policy,
                           const RoleTypes& roles);

}  // namespace korvantis::policy::detail
