#pragma once

#include <optional>
#include <string>

#include <korvantis/web/dependency.hpp>

namespace korvantis::web {

struct OAuth2PasswordBearerOptions {
  std::string token_url = "/auth/token";  ///< where clients obtain tokens (description only)
  bool auto_error = true;                 ///< false: no token gives an empty text instead of 401
};

/// The OAuth2 password-bearer scheme: takes the token from
/// "Authorization: Bearer <token>" (scheme letter case ignored). Without such
/// a header it raises HttpException 401 "Not authenticated" with
/// "WWW-Authenticate: Bearer".
class OAuth2PasswordBearer {
 public:
  explicit OAuth2PasswordBearer(OAuth2PasswordBearerOptions options = {});
  const std::string& token_url() const noexcept { return options_.token_url; }
  /// The dependency yielding the token text.
  const Dependency<std::string>& dependency() const noexcept { return dependency_; }
  operator AnyDependency() const { return dependency_; }  // NOLINT: listed like any dependency

  /// The token of `request`, or nothing (no header, or another scheme).
  static std::optional<std::string> token_of(const Request& request);

 private:
  OAuth2PasswordBearerOptions options_;
  Dependency<std::string> dependency_;
};

}  // namespace korvantis::web
