// Tokens as a client sends them. The first byte picks the shape: a raw token
// (form, header and signature checks), or a header and a payload (split at the
// first newline) signed with the right key, so that the claim checks and the
// JSON reading behind the signature are reached too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/crypto/jwt.hpp>

namespace {

constexpr std::string_view kKey = "fuzzing-key";

std::string sign(std::string_view header, std::string_view payload) {
  using korvantis::crypto::base64url_encode;
  std::string token = base64url_encode(header) + "." + base64url_encode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(token.data()),
       token.size(), mac, &length);
  return token + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvantis::crypto;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token;
  if (data[0] & 1) {
    const std::size_t newline = rest.find('\n');
    token = newline == std::string_view::npos ? sign(R"({"alg":"HS256","typ":"JWT"})", rest)
                                              : sign(rest.substr(0, newline), rest.substr(newline + 1));
  } else {
    token = std::string(rest);
    (void)base64url_decode(rest);
  }
  try {
    (void)jwt_decode(token, kKey);
  } catch (const JwtError&) {
  }
  return 0;
}
