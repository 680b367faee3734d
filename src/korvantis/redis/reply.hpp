#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvantis::redis {

/// One reply of the server. A top-level error reply is thrown as ResponseError;
/// errors nested in an array (EXEC) stay replies of kind kError.
struct Reply {
  enum class Kind { kNil, kString, kStatus, kInteger, kArray, kError };
  Kind kind = Kind::kNil;
  std::string str{};            ///< kString, kStatus, kError
  std::int64_t integer = 0;     ///< kInteger
  std::vector<Reply> elements{};  ///< kArray

  bool is_nil() const noexcept { return kind == Kind::kNil; }
  bool operator==(const Reply&) const = default;
};

}  // namespace korvantis::redis
