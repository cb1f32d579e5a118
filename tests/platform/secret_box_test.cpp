/*
 * Checks that text sealed under a 32-byte key opens again only with that key and unchanged, and
 * that the base64 helpers accept strict padding only. Every value that cannot be opened, whatever
 * the cause, must end in the same runtime_error.
 */
#include "platform/secret_box.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sb = quorvel::secret_box;

namespace {

const std::string KEY(32, '\x07');

TEST(SecretBox, SealsAndOpens) {
  for (std::string plain : {std::string(), std::string("senha"), std::string("ç@ã \x01 longa senha com acentuação")}) {
    std::string a = sb::seal(plain, KEY);
    std::string b = sb::seal(plain, KEY);
    EXPECT_TRUE(sb::is_sealed(a));
    EXPECT_NE(a, b) << "every seal draws a fresh nonce";
    EXPECT_EQ(sb::open(a, KEY), plain);
    // An empty text is found at position 0 of any string, so the search would prove nothing.
    if (!plain.empty()) {
      EXPECT_EQ(a.find(plain), std::string::npos);
    }
  }
}

TEST(SecretBox, RefusesWhatItCannotOpen) {
  std::string sealed = sb::seal("segredo", KEY);
  std::string other_key(32, '\x08');
  std::string tampered = sealed;
  // Swapping A and B guarantees a real change whatever the fresh nonce produced.
  tampered[sb::PREFIX.size() + 20] = tampered[sb::PREFIX.size() + 20] == 'A' ? 'B' : 'A';
  for (const auto& [stored, key] : std::vector<std::pair<std::string, std::string>>{
           {sealed, other_key}, {tampered, KEY}, {"segredo", KEY}, {"enc:v1:", KEY}, {"enc:v1:@@@@", KEY},
           {"enc:v1:" + sb::base64_encode("curto"), KEY}}) {
    try {
      sb::open(stored, key);
      FAIL() << stored;
    } catch (const std::runtime_error& e) {
      // One message for all causes: the caller cannot tell a wrong key from altered text.
      EXPECT_STREQ(e.what(), "Segredo guardado não pôde ser aberto.");
    }
  }
  EXPECT_THROW(sb::seal("x", "curta"), std::invalid_argument);
}

TEST(SecretBox, Base64) {
  struct Case {
    std::string bytes, text;
  };
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                                         {std::string("\xff\xfe", 2), "//4="}}) {
    EXPECT_EQ(sb::base64_encode(c.bytes), c.text);
    EXPECT_EQ(sb::base64_decode(c.text), c.bytes);
  }
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9"}) {
    EXPECT_FALSE(sb::base64_decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(sb::random_bytes(8).size(), 8u);
}

}  // namespace
