#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/base/task.hpp>
#include <korvantis/web/security.hpp>

namespace korvantis_core {

namespace json = korvantis::json;

/// The identity service: password hashing, bearer tokens (HS256 JWT) and the
/// OAuth2 password-bearer scheme. Class-level only. The signing key, token
/// lifetime and bcrypt cost are read from the settings once, by load().
/// Thread-safe once loaded; nothing here ever logs a key, token or hash.
class AuthService {
 public:
  static constexpr std::string_view TOKEN_ALGORITHM = "HS256";

  /// Reads `auth.token_jwt_secret_key` (required: there is no built-in key),
  /// `auth.token_jwt_expire_minutes` and `auth.password_hash_cost` once.
  /// Throws korvantis::KeyError when the key is missing or empty, and what
  /// the settings load throws. Idempotent; retried after a failure.
  static void load();

  /// The default token lifetime in minutes (loads on first use).
  static std::int64_t TOKEN_EXPIRE_MINUTES();
  /// The bcrypt cost of new hashes (loads on first use).
  static int PASSWORD_HASH_COST();

  /// The bearer scheme with token URL "/auth/token": the token of
  /// "Authorization: Bearer <token>", or HttpException 401 without it.
  static const korvantis::web::OAuth2PasswordBearer& oauth2_scheme();

  /// The longest run of leading whole characters of `password` whose UTF-8
  /// form has at most 72 bytes (what bcrypt sees).
  static std::string _truncate_password(std::string_view password);

  /// Whether the cut password matches `hashed_password`. Blocks for the
  /// bcrypt work: on an event loop use verify_password_async. Throws
  /// korvantis::ValueError when the stored text is no bcrypt hash.
  static bool verify_password(std::string_view plain_password, std::string_view hashed_password);
  /// A new bcrypt hash of the cut password (fresh salt). Blocks like verify_password.
  static std::string hash_password(std::string_view password);
  /// verify_password on the worker pool; resumes on the caller's executor.
  static korvantis::Task<bool> verify_password_async(std::string plain_password, std::string hashed_password);
  /// hash_password on the worker pool; resumes on the caller's executor.
  static korvantis::Task<std::string> hash_password_async(std::string password);

  /// A token of `data` plus "exp" = now (UTC) + `expires_delta`; none or zero
  /// means TOKEN_EXPIRE_MINUTES, a negative one is used as it is. An "exp" in
  /// `data` is replaced.
  static std::string token_encode(json::object data, std::optional<std::chrono::seconds> expires_delta = std::nullopt);
  /// The claims of a valid token. Any refusal (malformed, other algorithm,
  /// wrong signature, expired, no "exp") raises AuthException
  /// "用户token已失效，请重新登录" without detail.
  static json::object token_decode(std::string_view token);
};

}  // namespace korvantis_core
