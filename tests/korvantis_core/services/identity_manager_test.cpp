/*
 * Tests the authentication service's password hashing, the dedicated hashing pool and its
 * admission queue, JWT encoding and decoding, the bearer-token dependency, and settings loading.
 * Each test installs a YAML settings text with use_settings before it calls AuthService, which
 * reads the token key, expiry, bcrypt cost and pool sizes from those settings. Async forms are
 * driven to completion with run(). Every token refusal is expected to surface as the same
 * AuthException, whatever caused it.
 */
#include <korvantis_core/services/identity_manager.hpp>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/offload.hpp>
#include <korvantis/base/work_queue.hpp>
#include <korvantis/crypto/jwt.hpp>
#include <korvantis/web/dependency.hpp>
#include <korvantis/web/errors.hpp>
#include <korvantis/web/http.hpp>
#include <korvantis_core/exception/error_types.hpp>
#include "run.hpp"
#include "support.hpp"

namespace korvantis_core {
namespace {

// Cost 4 keeps bcrypt fast and shows up as "$04$" in the hashes. The 15-minute expiry is the basis
// for the exp bounds below. Tests append extra lines with a four-space indent so they nest under
// auth.
constexpr const char* kSettings =
    "SmartKorvan:\n"
    "  auth:\n"
    "    token_jwt_secret_key: unit-test-key\n"
    "    token_jwt_expire_minutes: 15\n"
    "    password_hash_cost: 4\n";

class AuthServiceTest : public ::testing::Test {
 protected:
  // Reinstalls the base settings before each fixture test, so settings changed by an earlier TEST
  // do not leak into it.
  void SetUp() override { korvantis::testing::use_settings(kSettings); }
};

// Returns whole Unix seconds, the same unit as the exp claim it is compared with.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Passes only if decoding throws AuthException with the fixed message, code 401 and null errors. A
// normal return reaches FAIL, and any other exception type escapes and fails the test.
void expect_expired_refusal(const std::string& token) {
  try {
    AuthService::token_decode(token);
    FAIL() << "accepted";
  } catch (const AuthException& e) {
    EXPECT_EQ(e.message(), "用户token已失效，请重新登录");
    EXPECT_EQ(e.code(), 401);
    EXPECT_TRUE(e.errors().is_null());
  }
}

struct TruncateCase {
  std::string name, password, expected;
};

// "好" takes three UTF-8 bytes, so 71 ASCII bytes plus one of it make 74 and the whole character is
// dropped. Twenty-five of them make 75 bytes, and only 24 (72 bytes) fit.
const TruncateCase kTruncate[] = {
    {"Short", "abc", "abc"},
    {"Exactly72Ascii", std::string(72, 'a'), std::string(72, 'a')},
    {"LongerAscii", std::string(80, 'a'), std::string(72, 'a')},
    {"SplitCharacterDropped", std::string(71, 'a') + "好", std::string(71, 'a')},
    {"TwentyFourThreeByteChars", [] { std::string s; for (int i = 0; i < 25; ++i) s += "好"; return s; }(),
     [] { std::string s; for (int i = 0; i < 24; ++i) s += "好"; return s; }()},
    {"Empty", "", ""},
};

class TruncatePassword : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncatePassword, KeepsWholeCharactersWithin72Bytes) {
  EXPECT_EQ(AuthService::_truncate_password(GetParam().password), GetParam().expected);
}

// The lambda names each generated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(All, TruncatePassword, ::testing::ValuesIn(kTruncate),
                         [](const auto& info) { return info.param.name; });

// Only the first 72 bytes are hashed, so any suffix after 72 'p' verifies, while 71 bytes does
// not.
TEST_F(AuthServiceTest, PasswordsAgreeingIn72BytesAreInterchangeable) {
  const std::string base(72, 'p');
  const std::string hashed = AuthService::hash_password(base + "tail");
  EXPECT_TRUE(hashed.starts_with("$2b$04$"));
  EXPECT_TRUE(AuthService::verify_password(base, hashed));
  EXPECT_TRUE(AuthService::verify_password(base + "other", hashed));
  EXPECT_FALSE(AuthService::verify_password(std::string(71, 'p'), hashed));

  // Truncation happens before hashing, so the cut multibyte character is not needed to verify.
  const std::string cut = AuthService::hash_password(std::string(71, 'q') + "好");
  EXPECT_TRUE(AuthService::verify_password(std::string(71, 'q'), cut));
}

TEST_F(AuthServiceTest, HashesDifferAndAsyncFormsAgree) {
  const std::string a = korvantis::testing::run(AuthService::hash_password_async("secret"));
  const std::string b = AuthService::hash_password("secret");
  // The two hashes of one password differ because each carries its own salt, yet both verify.
  EXPECT_NE(a, b);
  EXPECT_TRUE(korvantis::testing::run(AuthService::verify_password_async("secret", b)));
  EXPECT_FALSE(korvantis::testing::run(AuthService::verify_password_async("secreT", a)));
  // A malformed stored hash raises ValueError instead of returning false.
  EXPECT_THROW(AuthService::verify_password("secret", "not-a-hash"), korvantis::ValueError);
}

TEST(PasswordPool, HashingRunsOnItsOwnPoolWhileTheSharedPoolIsHeld) {
  korvantis::testing::use_settings(std::string(kSettings) + "    password_hash_workers: 3\n");
  EXPECT_EQ(AuthService::password_pool().threads(), 3u);
  // Hold every thread of the pool that blocking SQL work uses.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool released = false;
  };
  static Hold hold;  // outlives the shared pool's threads that wait on it
  korvantis::WorkerPool& shared = korvantis::default_worker_pool();
  const auto threads = static_cast<int>(shared.threads());
  // Posts one blocking task per shared-pool thread, so no shared thread is left free to run
  // hashing.
  for (int i = 0; i < threads; ++i) {
    shared.post([] {
      std::unique_lock lock(hold.mutex);
      ++hold.held;
      hold.changed.notify_all();
      hold.changed.wait(lock, [] { return hold.released; });
    });
  }
  {
    std::unique_lock lock(hold.mutex);
    // Waits up to 30 seconds for every task to park. If that fails, the test stops before it can
    // hang on the hashing calls.
    ASSERT_TRUE(hold.changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold.held == threads; }));
  }
  // started() counts tasks begun on the password pool. Finishing while the shared pool is held,
  // with exactly two new starts, shows that hashing and verifying each ran there.
  const std::uint64_t before = AuthService::password_pool().started();
  const std::string hashed = korvantis::testing::run(AuthService::hash_password_async("pw"));
  EXPECT_TRUE(korvantis::testing::run(AuthService::verify_password_async("pw", hashed)));
  EXPECT_EQ(AuthService::password_pool().started(), before + 2);
  {
    // Sets the flag under the mutex before notifying, so no parked task can miss the release.
    std::lock_guard lock(hold.mutex);
    hold.released = true;
  }
  hold.changed.notify_all();
}

TEST(PasswordPool, WorkersDefaultToASmallNumber) {
  korvantis::testing::use_settings(kSettings);
  // Without password_hash_workers, the pool has two threads.
  EXPECT_EQ(AuthService::password_pool().threads(), 2u);
}

TEST(PasswordPool, QueueAdmitsThirtyTwoPerThreadUnlessTheSettingSaysOtherwise) {
  korvantis::testing::use_settings(std::string(kSettings) + "    password_hash_workers: 3\n");
  // Three threads times 32 gives 96. The queue must feed that very pool object.
  EXPECT_EQ(AuthService::password_queue().limit(), 96u);
  EXPECT_EQ(&AuthService::password_queue().pool(), &AuthService::password_pool());
}

TEST(PasswordPool, QueueLimitIsTheSettingWhenGiven) {
  korvantis::testing::use_settings(std::string(kSettings) + "    password_queue_limit: 5\n");
  EXPECT_EQ(AuthService::password_queue().limit(), 5u);
}

TEST(PasswordPool, AnAddressKeepsOnePlaceAndWaitsTenSecondsUnlessTheSettingsSayOtherwise) {
  korvantis::testing::use_settings(kSettings);
  // By default, one peer address may hold one queue place and waits ten seconds.
  EXPECT_EQ(AuthService::password_queue().share(), 1u);
  EXPECT_EQ(AuthService::password_queue().wait(), std::chrono::seconds(10));
}

TEST(PasswordPool, PlacesKeptAndWaitAreTheSettingsWhenGiven) {
  korvantis::testing::use_settings(std::string(kSettings) +
                                   "    password_queue_per_peer: 16\n    password_queue_wait_seconds: 3\n");
  EXPECT_EQ(AuthService::password_queue().share(), 16u);
  EXPECT_EQ(AuthService::password_queue().wait(), std::chrono::seconds(3));
}

TEST(PasswordPool, APeerShareBelowOneIsRefused) {
  korvantis::testing::use_settings(std::string(kSettings) + "    password_queue_per_peer: 0\n");
  // load() validates these values and throws ValueError, both here and in the two tests below.
  EXPECT_THROW(AuthService::load(), korvantis::ValueError);
}

TEST(PasswordPool, AWaitBelowOneSecondIsRefused) {
  korvantis::testing::use_settings(std::string(kSettings) + "    password_queue_wait_seconds: 0\n");
  EXPECT_THROW(AuthService::load(), korvantis::ValueError);
}

TEST(PasswordPool, ZeroWorkersIsRefused) {
  korvantis::testing::use_settings(std::string(kSettings) + "    password_hash_workers: 0\n");
  EXPECT_THROW(AuthService::load(), korvantis::ValueError);
}

TEST_F(AuthServiceTest, TokenRoundTripAddsExpAndLeavesTheMappingAlone) {
  // The caller's exp of 1 must not reach the token, and the caller's object stays unchanged.
  json::object data{{"sub", "alice"}, {"id", "7"}, {"exp", 1}};
  const json::object original = data;
  const std::string token = AuthService::token_encode(data);
  EXPECT_EQ(data, original);
  const json::object claims = AuthService::token_decode(token);
  EXPECT_EQ(claims.at("sub"), "alice");
  EXPECT_EQ(claims.at("id"), "7");
  const std::int64_t exp = claims.at("exp").as_int64();
  // The five-second margin allows for time passing between encoding and this check.
  EXPECT_GE(exp, now_seconds() + 15 * 60 - 5);
  EXPECT_LE(exp, now_seconds() + 15 * 60);
}

TEST_F(AuthServiceTest, ZeroDeltaMeansDefaultNegativeIsExpired) {
  // A zero delta falls back to the configured 15 minutes.
  const json::object zero = AuthService::token_decode(AuthService::token_encode({{"sub", "a"}}, std::chrono::seconds(0)));
  EXPECT_GE(zero.at("exp").as_int64(), now_seconds() + 15 * 60 - 5);
  const json::object hour = AuthService::token_decode(AuthService::token_encode({{"sub", "a"}}, std::chrono::hours(1)));
  EXPECT_GE(hour.at("exp").as_int64(), now_seconds() + 3600 - 5);
  // A negative delta yields a token that is already expired, so decoding refuses it.
  expect_expired_refusal(AuthService::token_encode({{"sub", "a"}}, std::chrono::seconds(-1)));
}

TEST_F(AuthServiceTest, EveryRefusalIsTheSameAuthException) {
  // The refusals cover empty text, a non-JWT string, a foreign key, and a token with no exp.
  expect_expired_refusal("");
  expect_expired_refusal("garbage");
  expect_expired_refusal(korvantis::crypto::jwt_encode({{"sub", "a"}, {"exp", now_seconds() + 60}}, "other-key"));
  expect_expired_refusal(korvantis::crypto::jwt_encode({{"sub", "a"}}, "unit-test-key"));
  const std::string good = AuthService::token_encode({{"sub", "a"}});
  const std::string header = korvantis::crypto::base64url_encode(R"({"alg":"HS512","typ":"JWT"})");
  // good.substr(good.find('.')) keeps ".payload.signature", so only the header changes, to claim
  // HS512.
  expect_expired_refusal(header + good.substr(good.find('.')));
}

TEST_F(AuthServiceTest, ADateClaimOutOfRangeIsTheSameRefusal) {
  // Signed with the right key, so only the claim's value is at fault.
  for (const json::value& far : {json::value(std::numeric_limits<std::uint64_t>::max()), json::value(1e300)}) {
    expect_expired_refusal(korvantis::crypto::jwt_encode(json::object{{"sub", "alice"}, {"id", "7"}, {"exp", far}},
                                                         "unit-test-key"));
    expect_expired_refusal(korvantis::crypto::jwt_encode(
        json::object{{"sub", "alice"}, {"id", "7"}, {"exp", now_seconds() + 60}, {"iat", far}}, "unit-test-key"));
  }
}

TEST_F(AuthServiceTest, SchemeUsesTheTokenUrl) {
  EXPECT_EQ(AuthService::oauth2_scheme().token_url(), "/auth/token");
  // TOKEN_EXPIRE_MINUTES is called like a function and returns the value read from settings.
  EXPECT_EQ(AuthService::TOKEN_ALGORITHM, "HS256");
  EXPECT_EQ(AuthService::TOKEN_EXPIRE_MINUTES(), 15);
}

TEST(AuthServiceCurrentUser, ARequestWithoutBearerTokenIsRefusedFromItsHead) {
  // What lets the server refuse before the body of a guarded request is sent.
  korvantis::web::Request request;
  request.assign("POST", "/api/notes", {});
  // check_head looks only at headers, so a missing Authorization header fails with 401 before any
  // body is read.
  const auto& node = AuthService::current_user().node();
  try {
    node.check_head(request);
    FAIL() << "accepted";
  } catch (const korvantis::web::HttpException& e) {
    EXPECT_EQ(e.status_code(), 401u);
  }
  request.add_header("Authorization", "Bearer abc");
  EXPECT_NO_THROW(node.check_head(request));  // the token itself is judged once the request is read
}

TEST(AuthServiceLoad, MissingKeyIsALoadErrorThatCanBeRetried) {
  // These settings have an expiry but no secret key.
  korvantis::testing::use_settings("SmartKorvan:\n  auth:\n    token_jwt_expire_minutes: 5\n");
  try {
    AuthService::load();
    FAIL() << "loaded without a key";
  } catch (const korvantis::KeyError& e) {
    // The KeyError names the dotted settings path, and its text contains the key.
    EXPECT_EQ(e.key(), "auth.token_jwt_secret_key");
    EXPECT_NE(std::string(e.what()).find("token_jwt_secret_key"), std::string::npos);
  }
  // Encoding also throws KeyError, so a failed load leaves no key that later calls could use.
  EXPECT_THROW(AuthService::token_encode({{"sub", "a"}}), korvantis::KeyError);
}

TEST(AuthServiceLoad, EmptyKeyIsRefused) {
  // An empty key is refused the same way as a missing one.
  korvantis::testing::use_settings("SmartKorvan:\n  auth:\n    token_jwt_secret_key: ''\n");
  EXPECT_THROW(AuthService::load(), korvantis::KeyError);
}

}  // namespace
}  // namespace korvantis_core
