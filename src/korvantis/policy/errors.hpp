#pragma once

#include <string>

#include <korvantis/base/errors.hpp>

namespace korvantis::policy {

/// A model text that does not parse or check. what(): "<source>:<line>: <message>"
/// (line 0: the text as a whole, for a missing section).
class ModelError : public ValueError {
 public:
  ModelError(std::string source, int line, const std::string& message);
  ~ModelError() override;
  const std::string& source() const noexcept { return source_; }
  int line() const noexcept { return line_; }

 private:
  std::string source_;
  int line_;
};

}  // namespace korvantis::policy
