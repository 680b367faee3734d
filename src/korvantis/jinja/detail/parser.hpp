#pragma once

#include <korvantis/jinja/detail/ast.hpp>
#include <korvantis/jinja/detail/lexer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis::jinja::detail {

using FilterMap = std::map<std::string, std::shared_ptr<const Filter>, std::less<>>;

/// The filters every environment starts with.
FilterMap builtin_filters();
/// A built-in test by name, or nullptr.
TestFn find_test(std::string_view name);

/// Builds the tree of a lexed template; filters and tests are resolved here,
/// so an unknown one is a syntax error at load time.
std::unique_ptr<const Body> parse(const std::vector<Token>& tokens, const std::string& name,
                                  const FilterMap& filters);

}  // namespace korvantis::jinja::detail
