#pragma once

#include <stdexcept>
#include <string>

namespace korvantis {

/// An argument of the right kind with a bad value.
class ValueError : public std::runtime_error {
 public:
  explicit ValueError(const std::string& message);
  ~ValueError() override;
};

/// An argument of the wrong kind.
class TypeError : public std::runtime_error {
 public:
  explicit TypeError(const std::string& message);
  ~TypeError() override;
};

/// A key or name that is not registered; carries that name.
class KeyError : public std::runtime_error {
 public:
  /// what() is the name itself, quoted, unless a message is given.
  explicit KeyError(std::string key);
  KeyError(std::string key, const std::string& message);
  ~KeyError() override;
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

}  // namespace korvantis
