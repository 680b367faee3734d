/*
 * Checks the bcrypt wrappers: hashing and verifying, salt freshness, reading hashes made directly
 * by the system crypt library, refusal of bad cost and embedded NUL, errors that keep the stored
 * text out of their message, and the async forms. The async test counts tasks started on a private
 * pool and on the default pool, so the two must be compared before and after the calls.
 */
#include <korvantis/crypto/bcrypt.hpp>

#include <cstdint>
#include <string>

#include <crypt.h>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/offload.hpp>
#include "run.hpp"

namespace korvantis::crypto {
namespace {

constexpr int kCost = 4;  // the cheapest cost keeps the tests fast

TEST(Bcrypt, HashVerifiesItsPasswordOnly) {
  const std::string hashed = bcrypt_hash("correct horse", kCost);
  // The bcrypt layout is "$2b$", a two-digit cost ("04" for kCost), "$", then 22 salt characters
  // and 31 hash characters, so 7 + 53 = 60 characters in all.
  EXPECT_TRUE(hashed.starts_with("$2b$04$"));
  EXPECT_EQ(hashed.size(), 60u);
  EXPECT_TRUE(bcrypt_verify("correct horse", hashed));
  EXPECT_FALSE(bcrypt_verify("correct horsE", hashed));
  // A wrong or empty password gives false rather than an exception.
  EXPECT_FALSE(bcrypt_verify("", hashed));
}

// Two hashes of one password differ only if each call draws its own salt, yet both must still
// verify.
TEST(Bcrypt, EveryHashDrawsANewSalt) {
  const std::string a = bcrypt_hash("same", kCost);
  const std::string b = bcrypt_hash("same", kCost);
  EXPECT_NE(a, b);
  EXPECT_TRUE(bcrypt_verify("same", a));
  EXPECT_TRUE(bcrypt_verify("same", b));
}

TEST(Bcrypt, VerifiesHashesMadeByCrypt) {
  // A hash made by the C library directly, in the older "$2a$" spelling too.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null random-bytes pointer with size 0 lets the library obtain the salt bytes itself; a
  // null return means no setting was produced.
  ASSERT_NE(crypt_gensalt_rn("$2a$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  // Value-initialized so crypt_r starts from a zeroed work area.
  crypt_data data{};
  const std::string hashed = crypt_r("legacy", setting, &data);
  EXPECT_TRUE(bcrypt_verify("legacy", hashed));
  EXPECT_FALSE(bcrypt_verify("Legacy", hashed));
}

TEST(Bcrypt, RefusesBadCostAndNul) {
  // 3 and 32 sit just past each end of bcrypt's 4 to 31 cost range.
  EXPECT_THROW(bcrypt_hash("x", 3), ValueError);
  EXPECT_THROW(bcrypt_hash("x", 32), ValueError);
  // The explicit length keeps the embedded NUL; hashing refuses such a password, while verifying
  // one only returns false.
  EXPECT_THROW(bcrypt_hash(std::string("a\0b", 3), kCost), ValueError);
  const std::string hashed = bcrypt_hash("a", kCost);
  EXPECT_FALSE(bcrypt_verify(std::string("a\0b", 3), hashed));
}

TEST(Bcrypt, OtherStoredTextIsAnErrorThatHidesIt) {
  // Besides empty and plain text, these are hashes of other crypt schemes and a bcrypt prefix too
  // short to hold salt and hash.
  for (const std::string stored : {"", "plain-password", "$1$abcdefgh$0123456789012345678901",
                                   "$2b$04$short", "$y$j9T$abcdefghijklmnopqrstuv$0123456789012345678901234567890123456"}) {
    try {
      bcrypt_verify("x", stored);
      FAIL() << "accepted " << stored;
    } catch (const ValueError& e) {
      // The empty string is skipped because find("") returns 0, never npos.
      if (!stored.empty()) {
        EXPECT_EQ(std::string(e.what()).find(stored), std::string::npos);
      }
    }
  }
}

TEST(Bcrypt, AsyncFormsRunOnTheGivenPoolOnly) {
  WorkerPool hashing(1);
  const std::uint64_t shared_before = default_worker_pool().started();
  const std::string hashed = testing::run(bcrypt_hash_async(hashing, "pw", kCost));
  EXPECT_TRUE(testing::run(bcrypt_verify_async(hashing, "pw", hashed)));
  EXPECT_FALSE(testing::run(bcrypt_verify_async(hashing, "px", hashed)));
  EXPECT_THROW(testing::run(bcrypt_verify_async(hashing, "pw", "nope")), ValueError);
  // Four async calls were made, the throwing one included, so each one started exactly one task on
  // this pool.
  EXPECT_EQ(hashing.started(), 4u);
  EXPECT_EQ(default_worker_pool().started(), shared_before);
}

}  // namespace
}  // namespace korvantis::crypto
