#pragma once

#include <korvantis/jinja/detail/ast.hpp>

#include <string>

namespace korvantis::jinja::detail {

/// Appends the output of `body` for `context` to `out`.
void render(const Body& body, const std::string& name, const json::object& context, std::string& out);

}  // namespace korvantis::jinja::detail
