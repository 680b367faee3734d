#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <korvantis/base/errors.hpp>

namespace korvantis::regex {

/// A pattern the compiler refused; what() names the pattern, the reason and
/// the offset, which are also kept apart for callers with their own wording.
class RegexError : public ValueError {
 public:
  RegexError(const std::string& message, std::string reason, std::size_t offset);
  ~RegexError() override;
  const std::string& reason() const noexcept { return reason_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::string reason_;
  std::size_t offset_;
};

/// Options of a compiled expression.
struct RegexOptions {
  /// "\w", "\d" and friends take letters and digits of every script.
  bool unicode_classes = false;
  /// A subject that is not well-formed UTF-8 matches nothing, instead of its
  /// stray bytes reading as U+FFFD (for checks that must refuse such text).
  bool strict_utf8 = false;
};

/// A compiled regular expression in Perl syntax, named groups written
/// (?P<name>...) or (?<name>...). Text is UTF-8; in a subject, each byte that
/// is not part of valid UTF-8 counts as the character U+FFFD. Matching
/// is case-sensitive. Copies share the compiled form; every operation is
/// const and thread-safe.
class Regex {
 public:
  /// Compiles `pattern` once. Throws RegexError naming the compiler's
  /// complaint and its offset.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(const Regex&);
  Regex& operator=(Regex&&) noexcept;

  /// The pattern text as given.
  const std::string& pattern() const noexcept;
  /// Whether the expression matches anywhere in `subject`. Throws ValueError
  /// when matching fails (a backtracking limit reached).
  bool search(std::string_view subject) const;
  /// `subject` with every match replaced by `replacement`, in which $1 or
  /// ${1} (or ${name}) stands for a group and $$ for "$".
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace korvantis::regex
