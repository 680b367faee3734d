/*
 * Shared helpers for the template tests: the generator's environment options, a JSON context from
 * text, and rendering a source under the template name "t".
 */
#pragma once

#include <korvantis/jinja/jinja.hpp>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <string>

namespace korvantis::jinja::testing {

/// The settings the code generator uses.
inline EnvironmentOptions generator_options() {
  EnvironmentOptions o;
  o.trim_blocks = true;
  o.lstrip_blocks = true;
  o.keep_trailing_newline = true;
  return o;
}

inline json::object context(const std::string& json_text) {
  // Empty text gives an empty context; any other text must parse to a JSON object, since as_object
  // throws otherwise.
  return json_text.empty() ? json::object() : json::parse(json_text).as_object();
}

inline std::string render(Environment& env, const std::string& source, const std::string& json_text = "") {
  // Named "t", the name the error tests expect in messages.
  return env.from_string(source, "t")->render(context(json_text));
}

}  // namespace korvantis::jinja::testing
