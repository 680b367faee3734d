#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>

namespace korvantis::crypto {

/// Why a token was refused. The message names the rule that failed, never
/// the token, its claims or the key.
class JwtError : public std::runtime_error {
 public:
  enum class Kind {
    kMalformed,     ///< not three base64url segments of JSON objects
    kAlgorithm,     ///< the header names an algorithm that is not admitted
    kSignature,     ///< the signature does not match
    kMissingClaim,  ///< a required claim ("exp") is absent
    kInvalidClaim,  ///< a registered claim has the wrong type or a value out of range
    kExpired,       ///< "exp" is not in the future
    kImmature,      ///< "nbf" is in the future
  };
  JwtError(Kind kind, const std::string& message);
  ~JwtError() override;
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

/// The one signing algorithm supported.
inline constexpr std::string_view kHs256 = "HS256";

/// Options of jwt_decode.
struct JwtDecodeOptions {
  /// Algorithms admitted in the header; only "HS256" can ever pass.
  std::vector<std::string> algorithms{std::string(kHs256)};
  /// The instant against which "exp" and "nbf" are checked; none: now.
  std::optional<std::chrono::system_clock::time_point> now{};
};

/// A compact JWT of `claims` signed with HMAC-SHA256 under `key`; header
/// {"alg":"HS256","typ":"JWT"}. Throws korvantis::ValueError for an empty key.
/// Thread-safe.
std::string jwt_encode(const json::object& claims, std::string_view key);

/// The claims of a compact HS256 JWT after checking, in this order, its form,
/// its header's algorithm against `options.algorithms`, its signature (in
/// constant time), and its claims: "exp" must be present and numeric and lie
/// in the future; "nbf", when present, numeric and not in the future; "iat",
/// when present, numeric. Each of the three must be a finite number of
/// seconds from 0 to 253402300799 (the end of the year 9999, UTC). Throws
/// JwtError; korvantis::ValueError for an empty key. Thread-safe.
json::object jwt_decode(std::string_view token, std::string_view key, JwtDecodeOptions options = {});

/// Base64url without padding (RFC 7515 section 2).
std::string base64url_encode(std::string_view bytes);
/// The bytes of unpadded base64url text, or none when the text is not that.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace korvantis::crypto
