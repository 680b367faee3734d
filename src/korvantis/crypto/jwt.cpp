#include <korvantis/crypto/jwt.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <korvantis/base/errors.hpp>

namespace korvantis::crypto {

JwtError::JwtError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
JwtError::~JwtError() = default;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::size_t kMacSize = 32;

using Mac = std::array<unsigned char, kMacSize>;

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

void require_key(std::string_view key) {
  if (key.empty()) throw ValueError("JWT key is empty");
}

// HMAC-SHA256 with the algorithm fetched once per thread and the key set only
// when it changes: looking them up on every call costs more than the MAC.
class Hmac {
 public:
  Hmac() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)), ctx_(mac_ ? EVP_MAC_CTX_new(mac_) : nullptr) {
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx_ == nullptr || EVP_MAC_CTX_set_params(ctx_, params) != 1) ctx_ = nullptr;
  }
  ~Hmac() {
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  bool sign(std::string_view key, std::string_view input, Mac& out) {
    if (ctx_ == nullptr) return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // The same key again: re-initialise without setting it up afresh.
    const bool same = keyed_ && key == key_;
    if (EVP_MAC_init(ctx_, same ? nullptr : k, same ? 0 : key.size(), nullptr) != 1) {
      keyed_ = false;
      return false;
    }
    if (!same) {
      OPENSSL_cleanse(key_.data(), key_.size());
      key_.assign(key);
      keyed_ = true;
    }
    std::size_t size = 0;
    return EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1 &&
           EVP_MAC_final(ctx_, out.data(), &size, out.size()) == 1 && size == kMacSize;
  }

 private:
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_;
  std::string key_;
  bool keyed_ = false;
};

Mac sign(std::string_view key, std::string_view input) {
  thread_local Hmac hmac;
  Mac mac{};
  if (!hmac.sign(key, input, mac)) throw std::runtime_error("HMAC-SHA256 failed");
  return mac;
}

[[noreturn]] void malformed(const std::string& what) { throw JwtError(JwtError::Kind::kMalformed, "malformed token: " + what); }

json::object parse_object(std::string_view text, const char* segment) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) malformed(std::string(segment) + " is not valid JSON");
  if (!value.is_object()) malformed(std::string(segment) + " is not a JSON object");
  return std::move(value.as_object());
}

// The last second of the year 9999 (UTC): a later date is no date a signer meant.
constexpr double kLastNumericDate = 253402300799.0;

// A registered claim as seconds since the epoch; none when absent. A number
// the parser read as infinite ("exp": 1e999) or out of the calendar would
// otherwise make a token that never expires.
std::optional<double> numeric_claim(const json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  const json::value& v = it->value();
  double seconds = 0;
  if (v.is_int64()) {
    seconds = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    seconds = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    seconds = v.get_double();
  } else {
    throw JwtError(JwtError::Kind::kInvalidClaim, "claim \"" + std::string(name) + "\" is not a number");
  }
  // Written so that NaN fails too.
  if (!(seconds >= 0 && seconds <= kLastNumericDate)) {
    throw JwtError(JwtError::Kind::kInvalidClaim, "claim \"" + std::string(name) + "\" is out of range");
  }
  return seconds;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = at(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
  } else if (rest == 2) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  // Written in place: a token's three segments are decoded on every request.
  std::string out(text.size() * 3 / 4, '\0');
  char* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Leftover bits must be zero: one byte string, one text.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string jwt_encode(const json::object& claims, std::string_view key) {
  require_key(key);
  std::string token = base64url_encode(kHeader);
  token += '.';
  token += base64url_encode(json::serialize(claims));
  const Mac mac = sign(key, token);
  token += '.';
  token += base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return token;
}

json::object jwt_decode(std::string_view token, std::string_view key, JwtDecodeOptions options) {
  require_key(key);
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    malformed("expected three segments");
  }
  const std::string_view header_text = token.substr(0, first);
  const std::string_view payload_text = token.substr(first + 1, second - first - 1);
  const std::string_view signature_text = token.substr(second + 1);

  auto header_bytes = base64url_decode(header_text);
  if (!header_bytes || header_text.empty()) malformed("header is not base64url");
  // The header this module writes needs no parsing.
  std::string_view name = kHs256;
  json::object header;
  if (*header_bytes != kHeader) {
    header = parse_object(*header_bytes, "header");
    auto alg = header.find("alg");
    if (alg == header.end() || !alg->value().is_string()) {
      throw JwtError(JwtError::Kind::kAlgorithm, "token header names no algorithm");
    }
    name = alg->value().get_string();
  }
  const bool admitted = std::find(options.algorithms.begin(), options.algorithms.end(), name) != options.algorithms.end();
  if (!admitted || name != kHs256) throw JwtError(JwtError::Kind::kAlgorithm, "token algorithm is not allowed");

  auto signature = base64url_decode(signature_text);
  if (!signature) malformed("signature is not base64url");
  const Mac expected = sign(key, token.substr(0, second));
  if (signature->size() != kMacSize || CRYPTO_memcmp(signature->data(), expected.data(), kMacSize) != 0) {
    throw JwtError(JwtError::Kind::kSignature, "token signature does not match");
  }

  auto payload_bytes = base64url_decode(payload_text);
  if (!payload_bytes) malformed("payload is not base64url");
  json::object claims = parse_object(*payload_bytes, "payload");

  const auto now_point = options.now.value_or(std::chrono::system_clock::now());
  const double now = std::chrono::duration<double>(now_point.time_since_epoch()).count();
  const auto exp = numeric_claim(claims, "exp");
  if (!exp) throw JwtError(JwtError::Kind::kMissingClaim, "token has no \"exp\" claim");
  if (*exp <= now) throw JwtError(JwtError::Kind::kExpired, "token has expired");
  if (const auto nbf = numeric_claim(claims, "nbf"); nbf && *nbf > now) {
    throw JwtError(JwtError::Kind::kImmature, "token is not yet valid");
  }
  numeric_claim(claims, "iat");
  return claims;
}

}  // namespace korvantis::crypto
