/*
 * Tests HS256 JWT encoding and decoding along with the base64url helpers. forge builds tokens with
 * OpenSSL's HMAC directly, so decoding is checked against signatures that jwt_encode did not make.
 * Table-driven refusal cases pair each bad token with the JwtError kind it must raise and check
 * that the message shows neither the token's header nor the key. A second table crosses bad date
 * values with the "exp", "nbf" and "iat" claims, and further tests cover caller options such as
 * the allowed algorithms and the instant used for expiry.
 */
#include <korvantis/crypto/jwt.hpp>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <korvantis/base/errors.hpp>

namespace korvantis::crypto {
namespace {

using Kind = JwtError::Kind;
using std::chrono::system_clock;

constexpr std::string_view kKey = "test-signing-key";

// system_clock counts from the Unix epoch, so this is the Unix time in whole seconds that the date
// claims use.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
}

// A token assembled by hand from header and payload text, signed with `key`.
std::string forge(std::string_view header, std::string_view payload, std::string_view key = kKey) {
  // The signing input is the two encoded segments joined by '.', and that is what the MAC covers.
  std::string input = base64url_encode(header) + "." + base64url_encode(payload);
  // 32 bytes is the size of a SHA-256 digest, which HMAC writes here, setting size to 32.
  unsigned char mac[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &size);
  return input + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), size));
}

// Expires 600 seconds ahead: if now is 1000, exp is 1600, so the token is still valid when decoded
// within the test.
std::string valid_payload() { return R"({"sub":"alice","id":"7","exp":)" + std::to_string(now_seconds() + 600) + "}"; }

TEST(Jwt, RoundTripKeepsClaimsAndOrder) {
  json::object claims{{"sub", "alice"}, {"id", "7"}, {"exp", now_seconds() + 600}};
  const std::string token = jwt_encode(claims, kKey);
  // No '=' padding and no '+' show the unpadded URL alphabet is used.
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_EQ(token.find('+'), std::string::npos);
  EXPECT_EQ(jwt_decode(token, kKey), claims);
  // Object equality above ignores member order; comparing the serialized text also requires the
  // claims to come back in their original order.
  EXPECT_EQ(json::serialize(jwt_decode(token, kKey)), json::serialize(claims));
}

TEST(Jwt, HeaderIsHs256Jwt) {
  const std::string token = jwt_encode(json::object{{"exp", now_seconds() + 60}}, kKey);
  // The header is the text before the first '.'; the decoder returns an optional, empty on bad
  // input.
  auto header = base64url_decode(token.substr(0, token.find('.')));
  ASSERT_TRUE(header);
  // Parsed JSON is compared, so spacing and member order in the header do not matter.
  EXPECT_EQ(json::parse(*header), json::parse(R"({"alg":"HS256","typ":"JWT"})"));
}

TEST(Jwt, MatchesAnIndependentSignature) {
  const std::string payload = valid_payload();
  const std::string token = forge(R"({"alg":"HS256","typ":"JWT"})", payload);
  EXPECT_EQ(jwt_decode(token, kKey).at("sub"), "alice");
}

struct RefusalCase {
  std::string name;
  // Built lazily, so each token is made when its test runs and the time-based payloads use the
  // current time rather than the time of static initialization.
  std::function<std::string()> token;
  Kind kind;
};

// The first signature character carries six whole bits, so any change keeps
// the text well-formed and only the signature differs.
std::string flip_first_signature_char(std::string token) {
  char& c = token[token.rfind('.') + 1];
  // Toggling between 'A' and 'B' always changes the character, whatever it was.
  c = c == 'A' ? 'B' : 'A';
  return token;
}

// Each entry is expected to fail with exactly one kind; for example, TextExp has a valid
// signature, so only the claim check can refuse it.
const RefusalCase kRefusals[] = {
    {"Empty", [] { return std::string(); }, Kind::kMalformed},
    {"Garbage", [] { return std::string("not a token"); }, Kind::kMalformed},
    {"TwoSegments", [] { return std::string("abc.def"); }, Kind::kMalformed},
    {"FourSegments", [] { return forge(R"({"alg":"HS256"})", valid_payload()) + ".x"; }, Kind::kMalformed},
    {"PaddedSegment", [] { return forge(R"({"alg":"HS256"})", valid_payload()) + "="; }, Kind::kMalformed},
    {"HeaderNotJson", [] { return forge("{alg", valid_payload()); }, Kind::kMalformed},
    {"HeaderNotObject", [] { return forge("[1]", valid_payload()); }, Kind::kMalformed},
    {"PayloadNotObject", [] { return forge(R"({"alg":"HS256"})", "42"); }, Kind::kMalformed},
    {"AlgNone",
     [] {
       std::string t = forge(R"({"alg":"none"})", valid_payload());
       // Keeps the trailing '.', leaving an empty signature segment as an unsigned token has.
       return t.substr(0, t.rfind('.') + 1);
     },
     Kind::kAlgorithm},
    {"AlgHs512", [] { return forge(R"({"alg":"HS512"})", valid_payload()); }, Kind::kAlgorithm},
    {"AlgRs256", [] { return forge(R"({"alg":"RS256"})", valid_payload()); }, Kind::kAlgorithm},
    {"AlgLowerCase", [] { return forge(R"({"alg":"hs256"})", valid_payload()); }, Kind::kAlgorithm},
    {"AlgMissing", [] { return forge(R"({"typ":"JWT"})", valid_payload()); }, Kind::kAlgorithm},
    {"OtherKey", [] { return forge(R"({"alg":"HS256"})", valid_payload(), "another-key"); }, Kind::kSignature},
    {"TamperedSignature", [] { return flip_first_signature_char(forge(R"({"alg":"HS256"})", valid_payload())); },
     Kind::kSignature},
    {"TruncatedSignature",
     [] {
       std::string t = forge(R"({"alg":"HS256"})", valid_payload());
       // An HMAC-SHA256 signature is 43 characters unpadded; dropping 3 leaves 40, still valid
       // base64url text but the wrong bytes.
       return t.substr(0, t.size() - 3);
     },
     Kind::kSignature},
    {"TamperedPayload",
     [] {
       std::string t = forge(R"({"alg":"HS256"})", valid_payload());
       const std::string other = base64url_encode(R"({"sub":"mallory","id":"1","exp":9999999999})");
       const auto a = t.find('.'), b = t.rfind('.');
       // a is the first '.', b the last; the result keeps the original header and ".signature"
       // around a new payload, so only the signature check can refuse it.
       return t.substr(0, a + 1) + other + t.substr(b);
     },
     Kind::kSignature},
    {"MissingExp", [] { return forge(R"({"alg":"HS256"})", R"({"sub":"alice"})"); }, Kind::kMissingClaim},
    {"TextExp", [] { return forge(R"({"alg":"HS256"})", R"({"exp":"9999999999"})"); }, Kind::kInvalidClaim},
    {"Expired",
     [] { return forge(R"({"alg":"HS256"})", R"({"exp":)" + std::to_string(now_seconds() - 1) + "}"); },
     Kind::kExpired},
    {"NotYetValid",
     [] {
       // nbf lies 300 seconds ahead while exp lies 600 ahead, so only the not-before check fails.
       return forge(R"({"alg":"HS256"})", R"({"exp":)" + std::to_string(now_seconds() + 600) +
                                               R"(,"nbf":)" + std::to_string(now_seconds() + 300) + "}");
     },
     Kind::kImmature},
};

class JwtRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(JwtRefusal, RaisesItsKindWithoutShowingTheToken) {
  const std::string token = GetParam().token();
  try {
    jwt_decode(token, kKey);
    FAIL() << "accepted";
  } catch (const JwtError& e) {
    EXPECT_EQ(e.kind(), GetParam().kind) << e.what();
    // Short tokens are skipped: "abc.def" (7 characters) would give a header "abc" that could
    // match by chance, and an empty header would always be found. For "not a token" there is no
    // '.', so the whole text is looked for.
    if (token.size() > 8) {
      EXPECT_EQ(std::string(e.what()).find(token.substr(0, token.find('.'))), std::string::npos);
    }
    // The signing key must never appear in an error message.
    EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos);
  }
}

// Each instance is named after its case, e.g.
// JwtRefusal.RaisesItsKindWithoutShowingTheToken/AlgNone.
INSTANTIATE_TEST_SUITE_P(All, JwtRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

// Values of a date claim ("exp", "nbf", "iat") that a signer may have
// written, by mistake or on purpose, and that name no date.
struct HostileDate {
  std::string name, json;
  // Most values are valid JSON of the wrong sort or range; only bare NaN, which is not JSON at
  // all, fails as malformed instead.
  Kind kind = Kind::kInvalidClaim;
};
// Found by gtest through argument-dependent lookup, so a failing instance prints its JSON text
// rather than raw bytes.
void PrintTo(const HostileDate& c, std::ostream* os) { *os << c.json; }

const HostileDate kHostileDates[] = {
    {"OverflowsToInfinity", "1e999"},
    {"OverflowsToMinusInfinity", "-1e999"},
    {"LargestDouble", "1.7976931348623157e308"},
    {"NaNLiteral", "NaN", Kind::kMalformed},
    {"NaNText", R"("NaN")"},
    {"InfinityText", R"("Infinity")"},
    {"Uint64Max", "18446744073709551615"},
    {"BeyondUint64", "100000000000000000000000"},
    {"Int64Min", "-9223372036854775808"},
    {"AfterTheYear9999", "253402300800"},
    {"Negative", "-1"},
    {"NegativeFraction", "-0.5"},
    {"NumericText", R"("9999999999")"},
    {"True", "true"},
    {"Null", "null"},
    {"Array", "[9999999999]"},
    {"Object", R"({"n":9999999999})"},
};

class JwtHostileDate : public ::testing::TestWithParam<std::tuple<const char*, HostileDate>> {};

TEST_P(JwtHostileDate, IsRefused) {
  const std::string claim = std::get<0>(GetParam());
  const HostileDate& value = std::get<1>(GetParam());
  const std::string exp = std::to_string(now_seconds() + 600);
  // For "exp" the hostile value replaces it; for "nbf" or "iat" a valid exp is kept so only the
  // named claim can fail, e.g. {"sub":"alice","exp":<now+600>,"nbf":-1}.
  const std::string payload = claim == "exp" ? R"({"sub":"alice","exp":)" + value.json + "}"
                                             : R"({"sub":"alice","exp":)" + exp + R"(,")" + claim + R"(":)" +
                                                   value.json + "}";
  try {
    jwt_decode(forge(R"({"alg":"HS256","typ":"JWT"})", payload), kKey);
    FAIL() << "accepted " << payload;
  } catch (const JwtError& e) {
    EXPECT_EQ(e.kind(), value.kind) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(All, JwtHostileDate,
                         ::testing::Combine(::testing::Values("exp", "nbf", "iat"), ::testing::ValuesIn(kHostileDates)),
                         [](const auto& info) {
                           // Gives names such as "nbfNegative" or "iatNull".
                           return std::string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

TEST(Jwt, DatesAtTheEndsOfTheirRangeAreAccepted) {
  const std::string token =
      forge(R"({"alg":"HS256","typ":"JWT"})", R"({"exp":253402300799,"nbf":0,"iat":0.5})");
  const json::object claims = jwt_decode(token, kKey);
  EXPECT_EQ(claims.at("exp"), 253402300799);
  const std::string fraction = forge(R"({"alg":"HS256","typ":"JWT"})",
                                     R"({"exp":)" + std::to_string(now_seconds() + 60) + R"(.25,"iat":1e9})");
  EXPECT_NO_THROW(jwt_decode(fraction, kKey));
}

TEST(Jwt, AlgorithmMustBeAdmittedByTheCaller) {
  const std::string token = jwt_encode(json::object{{"exp", now_seconds() + 60}}, kKey);
  // The token's HS256 must be in the caller's allowed list; an empty list admits no algorithm.
  EXPECT_THROW(jwt_decode(token, kKey, JwtDecodeOptions{.algorithms = {"HS512"}}), JwtError);
  EXPECT_THROW(jwt_decode(token, kKey, JwtDecodeOptions{.algorithms = {}}), JwtError);
}

TEST(Jwt, ExpiryIsCheckedAgainstTheGivenInstant) {
  const std::int64_t exp = now_seconds() + 100;
  const std::string token = jwt_encode(json::object{{"exp", exp}}, kKey);
  // Turns Unix seconds into a time_point for the now option.
  const auto at = [](std::int64_t s) { return system_clock::time_point(std::chrono::seconds(s)); };
  EXPECT_NO_THROW(jwt_decode(token, kKey, JwtDecodeOptions{.now = at(exp - 1)}));
  // Expiry is exclusive: with exp 1100, now 1099 passes and now 1100 is refused.
  EXPECT_THROW(jwt_decode(token, kKey, JwtDecodeOptions{.now = at(exp)}), JwtError);
}

TEST(Jwt, EmptyKeyIsRefused) {
  EXPECT_THROW(jwt_encode(json::object{{"exp", 1}}, ""), ValueError);
  // "a.b.c" would otherwise fail as a JwtError; the ValueError shows the key is refused before the
  // token is looked at.
  EXPECT_THROW(jwt_decode("a.b.c", ""), ValueError);
}

struct Base64Case {
  std::string name, bytes, text;
};

class Base64Url : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Url, EncodesWithoutPaddingAndDecodesBack) {
  EXPECT_EQ(base64url_encode(GetParam().bytes), GetParam().text);
  EXPECT_EQ(base64url_decode(GetParam().text), GetParam().bytes);
}

// Unpadded lengths: 1 byte gives 2 characters, 2 give 3, 3 give 4. The last case's bytes encode to
// the URL alphabet's '-' and '_'.
INSTANTIATE_TEST_SUITE_P(All, Base64Url,
                         ::testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"One", "f", "Zg"},
                                           Base64Case{"Two", "fo", "Zm8"}, Base64Case{"Three", "foo", "Zm9v"},
                                           Base64Case{"UrlAlphabet", "\xfb\xff\xbf", "-_-_"}),
                         [](const auto& info) { return info.param.name; });

TEST(Base64Url, RefusesOtherText) {
  // Padding and the standard alphabet's '+' and '/' are refused.
  EXPECT_FALSE(base64url_decode("Zg=="));
  EXPECT_FALSE(base64url_decode("+/+/"));
  // One character carries only 6 bits, less than a byte, so no length of the form 4n+1 decodes.
  EXPECT_FALSE(base64url_decode("Z"));
  EXPECT_FALSE(base64url_decode("Zh"));  // non-zero trailing bits: a second spelling of "f"
}

}  // namespace
}  // namespace korvantis::crypto
