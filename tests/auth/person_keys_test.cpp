// Digits of a document number and the per-client CPF pseudonym.
#include "auth/person_keys.hpp"

#include <gtest/gtest.h>

#include "support/pg_test.hpp"

namespace auth = quorvel::auth;
using quorvel::testing::ScopedEnv;

namespace {

TEST(AgendaServiceCpf, DigitsAndPseudonym) {
  EXPECT_EQ(auth::digitos("123.456.789-09"), "12345678909");
  // Letters are dropped wherever they stand, not only punctuation.
  EXPECT_EQ(auth::digitos("123abc456789-09"), "12345678909");
  EXPECT_EQ(auth::digitos(nullptr), "");
  // A numeric 0 counts as no document, like null, while other numbers keep their digits.
  EXPECT_EQ(auth::digitos(0), "");
  EXPECT_EQ(auth::digitos(1234), "1234");
  EXPECT_EQ(auth::digitos("٣٤"), "");  // only the ten ASCII digits count

  {
    ScopedEnv segredo("QUORVEL_V2_SECRET_KEY", "segredo-de-teste");
    const std::string h = auth::cpf_hash("cli", "123.456.789-09");
    EXPECT_EQ(h, "d17ae6833c043403c8f0c31123cf0019158cbe839541844be006669ccda7ef74");
    // Neither the leading underscore of the client nor the punctuation of the CPF changes the
    // pseudonym.
    EXPECT_EQ(h, auth::cpf_hash("_cli", " 123 456 789 09 "));
    EXPECT_NE(h, auth::cpf_hash("outro", "12345678909"));
    // A client name with nothing usable in it is refused instead of hashed.
    EXPECT_THROW(auth::cpf_hash("...", "12345678909"), std::invalid_argument);
  }
  // Same client and CPF under another key: the pseudonym changes.
  ScopedEnv outro("QUORVEL_V2_SECRET_KEY", "outro-segredo");
  EXPECT_EQ(auth::cpf_hash("cli", "12345678909"), "28adf96e4cd7c5d7a72356cd6c29ad5114a1a17fb533f1b43d8cc275610d4e8d");
}

}  // namespace
