#include <korvantis/crypto/bcrypt.hpp>

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/offload.hpp>

namespace korvantis::crypto {
namespace {

constexpr std::size_t kHashSize = 60;

bool has_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

}  // namespace

bool is_bcrypt_hash(std::string_view text) noexcept {
  if (text.size() != kHashSize || text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$') return false;
  if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') return false;
  return text[4] >= '0' && text[4] <= '3' && text[5] >= '0' && text[5] <= '9';
}

std::string bcrypt_hash(std::string_view password, int cost) {
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) {
    throw ValueError("bcrypt cost must lie in 4..31, got " + std::to_string(cost));
  }
  if (has_nul(password)) throw ValueError("password holds a NUL character");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Passing no random bytes makes libxcrypt draw them from the system.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    throw std::runtime_error("bcrypt salt generation failed");
  }
  auto data = std::make_unique<crypt_data>();
  const std::string plain(password);
  const char* out = crypt_r(plain.c_str(), setting, data.get());
  if (out == nullptr || out[0] == '*') throw std::runtime_error("bcrypt hashing failed");
  std::string hashed(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hashed;
}

bool bcrypt_verify(std::string_view password, std::string_view hashed) {
  if (!is_bcrypt_hash(hashed)) throw ValueError("stored password is not a bcrypt hash");
  if (has_nul(password)) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string plain(password);
  const std::string setting(hashed);
  const char* out = crypt_r(plain.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') throw ValueError("stored password is not a bcrypt hash");
  const bool same = std::strlen(out) == hashed.size() && CRYPTO_memcmp(out, hashed.data(), hashed.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return same;
}

Task<std::string> bcrypt_hash_async(WorkerPool& pool, std::string password, int cost) {
  co_return co_await offload(pool, [&password, cost] { return bcrypt_hash(password, cost); });
}

Task<bool> bcrypt_verify_async(WorkerPool& pool, std::string password, std::string hashed) {
  co_return co_await offload(pool, [&password, &hashed] { return bcrypt_verify(password, hashed); });
}

}  // namespace korvantis::crypto
