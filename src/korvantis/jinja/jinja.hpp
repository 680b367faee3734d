#pragma once

#include <korvantis/base/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

// The part of the Jinja template language that source-code templates use:
// text, {{ expressions }}, {# comments #}, for (with `loop`, an "if" filter,
// unpacking and else), if/elif/else, set (also as a block), raw, and the
// "-"/"+" whitespace markers. Expressions: literals, lists, mappings, names,
// attribute and key access, arithmetic, ~, comparisons, in, and/or/not,
// inline if, filters with arguments and "is" tests. Names are strict: an
// undefined one is an error, except under `default` and `is defined`. Output
// is never escaped.
namespace korvantis::jinja {

namespace detail {
struct Body;
}

/// Root of every error of the template engine. Faults found while rendering
/// (a wrong type for an operator, a division by zero) are raised as this class
/// with "<template name>:<line>: <what>".
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~TemplateError() override;
};

/// "template not found: <name> (searched <absolute folder>)"; also raised for
/// a name that would leave the folder (absolute, or with a ".." part).
class TemplateNotFound : public TemplateError {
 public:
  TemplateNotFound(std::string name, std::filesystem::path searched);
  ~TemplateNotFound() override;
  std::string name;
  std::filesystem::path searched;
};

/// "<template name>:<line>: <what>"; also raised for an unknown filter or test
/// when the template is loaded.
class TemplateSyntaxError : public TemplateError {
 public:
  TemplateSyntaxError(std::string name, int line, const std::string& what);
  ~TemplateSyntaxError() override;
  std::string name;
  int line;
};

/// An undefined name, attribute or key used in output or in an expression:
/// "<template name>:<line>: '<expression>' is undefined".
class UndefinedError : public TemplateError {
 public:
  UndefinedError(std::string name, int line, std::string variable);
  ~UndefinedError() override;
  std::string name;      ///< template name
  int line;
  std::string variable;  ///< the undefined expression, e.g. "col.nme"
};

/// A filter gets the value piped into it and the call's arguments (already evaluated).
using Filter = std::function<json::value(const json::value& input, std::span<const json::value> args)>;

struct EnvironmentOptions {
  /// Relative: taken against the working directory when a template is loaded.
  std::filesystem::path search_path = "templates";
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
};

/// A parsed template. Rendering never re-parses and is const and thread-safe.
class Template {
 public:
  Template(std::string name, std::unique_ptr<const detail::Body> body);
  ~Template();
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  const std::string& name() const;
  std::string render(const json::object& context) const;

 private:
  std::string name_;
  std::unique_ptr<const detail::Body> body_;
  mutable std::atomic<std::size_t> size_hint_{0};  // last output size: one allocation next time
};

class Environment {
 public:
  explicit Environment(EnvironmentOptions options = {});
  ~Environment();
  /// A copy has the options, filters and loaded templates of the original.
  Environment(const Environment& other);
  Environment& operator=(const Environment& other);
  /// A moved-from environment may only be assigned to or destroyed.
  Environment(Environment&&) noexcept;
  Environment& operator=(Environment&&) noexcept;

  /// Registers or replaces a filter; templates loaded before keep the filters they were built with.
  void add_filter(std::string name, Filter filter);
  /// Loaded, parsed and checked once (unknown filters included), then cached by
  /// name and folder. Thread-safe.
  std::shared_ptr<const Template> get_template(const std::string& name);
  /// Parses `source` (not cached).
  std::shared_ptr<const Template> from_string(std::string source, std::string name = "<string>");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvantis::jinja
