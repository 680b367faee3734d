#include <korvantis_core/auth/access_scope.hpp>

#include <string>

#include <korvantis/modules/register.hpp>

namespace korvantis_core {

namespace {

using korvantis::regex::Regex;
using korvantis::regex::RegexOptions;

// Placeholder names are word characters of any script.
const Regex& converter_search() {
  static const Regex re(R"(\{(\w+):[^}]+})", RegexOptions{.unicode_classes = true});
  return re;
}

const Regex& placeholder_search() {
  static const Regex re(R"(\{(\w+)})", RegexOptions{.unicode_classes = true});
  return re;
}

}  // namespace

Regex AuthDataRule::convert_path_to_regex(std::string_view path) {
  std::string text = converter_search().replace_all(path, "{${1}}");
  text = placeholder_search().replace_all(text, "(?P<${1}>[^/]+)");
  text += '$';
  return Regex(text);
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.auth.access_scope", [](korvantis::modules::Module&) {});
