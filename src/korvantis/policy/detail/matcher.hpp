#pragma once

// The compiled matcher expression; not API.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvantis::policy {
class RoleManager;
}

namespace korvantis::policy::detail {

/// What the matcher may read while it evaluates one policy row.
struct EvalContext {
  const std::string_view* request = nullptr;
  const std::string* row = nullptr;           ///< the row's values; nullptr: every value ""
  const RoleManager* const* roles = nullptr;  ///< one per role type, in model order
  /// Reachable roles memoised for the current request (the subject rarely changes).
  struct Reach {
    std::size_t role_type;
    std::string_view name;
    std::string_view domain;
    std::vector<const std::string*> names;
  };
  std::vector<Reach>* cache = nullptr;
  std::size_t role_calls = 0;  ///< the cache pays off from the second role check of a request on
  bool indexed = false;        ///< the row was found by equalities(): they hold, no need to compare again
};

class Matcher {
 public:
  enum class Kind : std::uint8_t { kText, kBool, kRequest, kPolicy, kEq, kNe, kAnd, kOr, kNot, kRole, kKeyMatch };
  struct Node {
    Kind kind;
    bool is_bool = false;     ///< the node's static type: truth value or text
    std::uint32_t index = 0;  ///< kRequest/kPolicy: token; kRole: role type
    std::string text{};       ///< kText
    bool truth = false;       ///< kBool
    std::vector<std::uint32_t> args{};
  };

  /// Parses and type-checks `text` against the tokens; `role_types` with
  /// their arities. Throws std::invalid_argument with a message (the caller adds the line).
  Matcher(std::string_view text, const std::vector<std::string>& request_tokens,
          const std::vector<std::string>& policy_tokens,
          const std::vector<std::pair<std::string, std::size_t>>& role_types);

  bool evaluate(EvalContext& context) const;

  /// Pairs (request token, policy token) compared with == at the top level of
  /// the matcher's conjunction: a row can only match when they are equal.
  const std::vector<std::pair<std::size_t, std::size_t>>& equalities() const noexcept { return equalities_; }

 private:
  struct Value {
    bool is_bool;
    bool truth;
    std::string_view text;
  };
  Value eval(std::uint32_t node, EvalContext& context) const;

  std::vector<Node> nodes_;
  std::uint32_t root_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> equalities_;
  std::vector<bool> implied_;  // per node: one of equalities_
};

/// keyMatch: `key2` with '*' matches every `key1` that begins with the part before the '*'.
bool key_match(std::string_view key1, std::string_view key2);

}  // namespace korvantis::policy::detail
