// The stored password form: new salted PBKDF2 values and the older plain
// SHA-256 values of earlier releases.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "auth/password_hash.hpp"

namespace ph = quorvel::auth;

namespace {

TEST(PasswordHash, NewFormIsSaltedSelfDescribingAndVerifies) {
  const std::string a = ph::hash_password("segredo1");
  const std::string b = ph::hash_password("segredo1");
  EXPECT_EQ(a.rfind("pbkdf2_sha256$600000$", 0), 0u) << a;
  EXPECT_NE(a, b);  // a fresh salt each time
  EXPECT_TRUE(ph::verify_password("segredo1", a));
  EXPECT_TRUE(ph::verify_password("segredo1", b));
  EXPECT_FALSE(ph::verify_password("segredo2", a));
  EXPECT_FALSE(ph::verify_password("", a));
  EXPECT_FALSE(ph::needs_rehash(a));
  // Non-ASCII passwords are hashed by their UTF-8 bytes.
  EXPECT_TRUE(ph::verify_password("ação€", ph::hash_password("ação€")));
}

TEST(PasswordHash, OlderSha256ValuesStillVerifyAndAskForRehash) {
  // SHA-256("abc"), the standard test vector.
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(ph::verify_password("abc", hex));
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ph::verify_password("abc", upper));
  EXPECT_FALSE(ph::verify_password("abd", hex));
  EXPECT_TRUE(ph::needs_rehash(hex));
}

TEST(PasswordHash, MalformedStoredValuesNeverMatch) {
  for (const std::string& stored :
       {std::string(""), std::string("abc"), std::string("pbkdf2_sha256$0$AAAA$AAAA"),
        std::string("pbkdf2_sha256$x$AAAA$AAAA"), std::string("pbkdf2_sha256$1000$$AAAA"),
        std::string("pbkdf2_sha256$1000$AAAA"), std::string("md5$1000$AAAA$AAAA"),
        std::string("pbkdf2_sha256$99999999999$AAAA$AAAA"), std::string(63, 'a'), std::string(64, 'g')}) {
    EXPECT_FALSE(ph::verify_password("abc", stored)) << stored;
    EXPECT_TRUE(ph::needs_rehash(stored)) << stored;
  }
}

}  // namespace
