#include <korvantis/jinja/jinja.hpp>

#include <utility>

namespace korvantis::jinja {

TemplateError::~TemplateError() = default;

TemplateNotFound::TemplateNotFound(std::string name_, std::filesystem::path searched_)
    : TemplateError("template not found: " + name_ + " (searched " + searched_.string() + ")"),
      name(std::move(name_)),
      searched(std::move(searched_)) {}
TemplateNotFound::~TemplateNotFound() = default;

TemplateSyntaxError::TemplateSyntaxError(std::string name_, int line_, const std::string& what)
    : TemplateError(name_ + ":" + std::to_string(line_) + ": " + what), name(std::move(name_)), line(line_) {}
TemplateSyntaxError::~TemplateSyntaxError() = default;

UndefinedError::UndefinedError(std::string name_, int line_, std::string variable_)
    : TemplateError(name_ + ":" + std::to_string(line_) + ": '" + variable_ + "' is undefined"),
      name(std::move(name_)),
      line(line_),
      variable(std::move(variable_)) {}
UndefinedError::~UndefinedError() = default;

}  // namespace korvantis::jinja
