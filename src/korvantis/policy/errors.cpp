/*
 * Builds the text of a ModelError: the message, led by the source and, when the line is positive,
 * by ":" and that line.
 */
#include <korvantis/policy/errors.hpp>

#include <utility>

namespace korvantis::policy {

namespace {
std::string where(const std::string& source, int line) {
  return line > 0 ? source + ":" + std::to_string(line) : source;
}
}  // namespace

ModelError::ModelError(std::string source, int line, const std::string& message)
    : ValueError(where(source, line) + ": " + message), source_(std::move(source)), line_(line) {}

ModelError::~ModelError() = default;

}  // namespace korvantis::policy
