#include <korvantis_core/services/identity_manager.hpp>

#include <mutex>

#include <korvantis/base/errors.hpp>
#include <korvantis/crypto/bcrypt.hpp>
#include <korvantis/crypto/jwt.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/exception/error_types.hpp>

namespace korvantis_core {

namespace {

constexpr std::size_t kBcryptBytes = 72;

struct TokenSettings {
  std::string secret_key;
  std::int64_t expire_minutes = 0;
  int hash_cost = korvantis::crypto::kBcryptDefaultCost;
};

std::mutex settings_mutex;
const TokenSettings* loaded_settings = nullptr;  // set once, never freed: read without a lock afterwards

const TokenSettings& token_settings() {
  if (const auto* s = __atomic_load_n(&loaded_settings, __ATOMIC_ACQUIRE)) return *s;
  std::lock_guard lock(settings_mutex);
  if (loaded_settings != nullptr) return *loaded_settings;
  const AuthSetting& auth = AppConfig().auth;
  if (!auth.token_jwt_secret_key || auth.token_jwt_secret_key->empty()) {
    throw korvantis::KeyError("auth.token_jwt_secret_key",
                              "settings: SmartKorvan.auth.token_jwt_secret_key is required (the token signing key "
                              "has no built-in default)");
  }
  auto* s = new TokenSettings{*auth.token_jwt_secret_key, auth.token_jwt_expire_minutes,
                              static_cast<int>(auth.password_hash_cost)};
  __atomic_store_n(&loaded_settings, s, __ATOMIC_RELEASE);
  return *s;
}

// Length of the longest prefix of `bytes` (at most `limit`) that ends on a
// character boundary of well-formed UTF-8, dropping what is not.
std::string valid_utf8_prefix(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= bytes.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      ++i;  // drop the stray byte
    }
  }
  return out;
}

}  // namespace

void AuthService::load() { token_settings(); }

std::int64_t AuthService::TOKEN_EXPIRE_MINUTES() { return token_settings().expire_minutes; }

int AuthService::PASSWORD_HASH_COST() { return token_settings().hash_cost; }

const korvantis::web::OAuth2PasswordBearer& AuthService::oauth2_scheme() {
  static const korvantis::web::OAuth2PasswordBearer scheme(
      korvantis::web::OAuth2PasswordBearerOptions{.token_url = "/auth/token", .auto_error = true});
  return scheme;
}

std::string AuthService::_truncate_password(std::string_view password) {
  return valid_utf8_prefix(password.substr(0, std::min(password.size(), kBcryptBytes)));
}

bool AuthService::verify_password(std::string_view plain_password, std::string_view hashed_password) {
  return korvantis::crypto::bcrypt_verify(_truncate_password(plain_password), hashed_password);
}

std::string AuthService::hash_password(std::string_view password) {
  return korvantis::crypto::bcrypt_hash(_truncate_password(password), PASSWORD_HASH_COST());
}

korvantis::Task<bool> AuthService::verify_password_async(std::string plain_password, std::string hashed_password) {
  co_return co_await korvantis::crypto::bcrypt_verify_async(_truncate_password(plain_password),
                                                            std::move(hashed_password));
}

korvantis::Task<std::string> AuthService::hash_password_async(std::string password) {
  const int cost = PASSWORD_HASH_COST();
  co_return co_await korvantis::crypto::bcrypt_hash_async(_truncate_password(password), cost);
}

std::string AuthService::token_encode(json::object data, std::optional<std::chrono::seconds> expires_delta) {
  const TokenSettings& settings = token_settings();
  std::chrono::seconds lifetime = std::chrono::minutes(settings.expire_minutes);
  if (expires_delta && expires_delta->count() != 0) lifetime = *expires_delta;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  data["exp"] = (now + lifetime).count();
  return korvantis::crypto::jwt_encode(data, settings.secret_key);
}

json::object AuthService::token_decode(std::string_view token) {
  const TokenSettings& settings = token_settings();
  try {
    return korvantis::crypto::jwt_decode(
        token, settings.secret_key, korvantis::crypto::JwtDecodeOptions{.algorithms = {std::string(TOKEN_ALGORITHM)}});
  } catch (const korvantis::crypto::JwtError&) {
    throw AuthException({.message = "用户token已失效，请重新登录"});
  }
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.services.identity_manager",
                 [](korvantis::modules::Module&) { korvantis_core::AuthService::load(); });
