// The signing key of a PEC link: the key rules and its protection at rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "assistant/pec_keys.hpp"
#include "config/paths.hpp"
#include "platform/signature.hpp"
#include "support/pg_test.hpp"

namespace quorvel::assistant {
namespace {

namespace fs = std::filesystem;

// Tests the rules for a signing key and its round trip through encryption at rest. Each test
// points the process-wide runtime directory into its own temporary directory, so the installation
// key is created there and not in a real one, and TearDown puts the earlier paths back. Encrypting
// and decrypting use that installation key unless an environment variable names a shared key file.
class PecKeys : public ::testing::Test {
protected:
  void SetUp() override {
    // Saved before the override, since TearDown has no other source for the original paths.
    previous_ = config::paths();
    config::Paths p = previous_;
    p.runtime_dir = dir_.path() / "runtime";
    config::override_paths(p);
  }
  void TearDown() override { config::override_paths(previous_); }
  testing::TempDir dir_;
  config::Paths previous_;
};

// Returns the accepted key as the validator gives it back, or the refusal text behind a prefix, so
// that one table covers both outcomes.
std::string refusal(const std::string& key) {
  try {
    return validate_signing_key(key);
  } catch (const SigningKeyRefused& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST_F(PecKeys, TheKeyRulesCountBytes) {
  const std::string too_short = "refused: A chave de assinatura deve ter pelo menos 16 caracteres.";
  const std::string bad = "refused: A chave de assinatura possui formato inválido.";
  // Both ends of the range are tried: 16 and 256 bytes pass, 15 and 257 do not. Blank text is
  // accepted as an empty key, not refused as too short. Outer whitespace is trimmed first, so a
  // tab is refused only inside the key. The literal with \x7f is split in two because the "de"
  // that follows would otherwise be read as more hexadecimal digits.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {std::string(16, 'k'), std::string(16, 'k')},
      {std::string(15, 'k'), too_short},
      {std::string(256, 'k'), std::string(256, 'k')},
      {std::string(257, 'k'), bad},
      {"áéíóúãõç", "áéíóúãõç"},  // 16 bytes in 8 letters
      {"chave\tcom-tabulacao", bad},
      {"chave-com\x7f" "delete!!", bad},
      {"\t  chave-de-assinatura-123 \n", "chave-de-assinatura-123"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(refusal(in), out) << in;
}

TEST_F(PecKeys, AProtectedKeyOpensToTheSameKeyAndNothingElse) {
  const std::string key = "chave-de-assinatura-do-pec";
  const std::string a = encrypt_signing_key(key), b = encrypt_signing_key(key);
  EXPECT_NE(a, b);  // randomised
  // Searching from position 0 only makes this a test that the text starts with the prefix.
  EXPECT_EQ(a.rfind(PROTECTED_PREFIX, 0), 0u);
  EXPECT_EQ(decrypt_signing_key(a), key);
  EXPECT_EQ(decrypt_signing_key(b), key);
  // The installation's key was created once, owner-only, 3,072 bits.
  const fs::path file = installation_key_path();
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(file);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(signature::RsaPrivateKey::from_pem(pem).bits(), 3072);

  // Damaged protected text must be refused, never repaired or read as a plain key. Even a trailing
  // newline is an error here, although the plain key further down has its outer spaces trimmed.
  for (const std::string& broken : std::vector<std::string>{a + "\n", a.substr(0, a.size() - 1), a.substr(0, 40) + " " + a.substr(40),
                                   std::string(PROTECTED_PREFIX) + "!!!!"}) {
    try {
      decrypt_signing_key(broken);
      // Reached only if nothing was thrown; an exception of another type escapes the catch and
      // fails the test as well.
      ADD_FAILURE() << broken;
    } catch (const SigningKeyUnavailable& e) {
      EXPECT_STREQ(e.what(), "Não foi possível abrir a chave protegida da integração.");
    }
  }
  // A plain key of an older installation reads as its trimmed self.
  EXPECT_EQ(decrypt_signing_key(" chave-antiga-em-claro-1 "), "chave-antiga-em-claro-1");
  // A null value means no key and gives an empty string.
  EXPECT_EQ(decrypt_signing_key(nullptr), "");
}

TEST_F(PecKeys, ASharedKeyFileMustBeAnAbsoluteRsaKey) {
  const fs::path shared = dir_.path() / "compartilhada.pem";
  {
    // The inner block closes the stream, so the whole PEM is on disk before the key is loaded.
    std::ofstream out(shared);
    out << signature::RsaPrivateKey::generate_pem(2048);
  }
  {
    // The variable lasts only for this block, so the bad paths below start without it. The
    // 200-byte key tried here is within the validator's limit of 256, so its refusal comes from
    // the size of the RSA key.
    testing::ScopedEnv env("QUORVEL_PEC_EXTERNAL_PRIVATE_KEY_FILE", shared.c_str());
    const std::string protected_key = encrypt_signing_key("chave-de-assinatura-do-pec");
    EXPECT_EQ(decrypt_signing_key(protected_key), "chave-de-assinatura-do-pec");
    // A 2,048-bit key holds at most 190 bytes.
    EXPECT_THROW(encrypt_signing_key(std::string(200, 'k')), SigningKeyUnavailable);
  }
  // One path is relative and the other is absolute but missing. Both must fail outright; falling
  // back to the installation key would hide a wrong setting.
  for (const std::string& value : std::vector<std::string>{std::string("relativa.pem"), (dir_.path() / "nao-existe.pem").string()}) {
    testing::ScopedEnv env("QUORVEL_PEC_EXTERNAL_PRIVATE_KEY_FILE", value.c_str());
    try {
      encrypt_signing_key("chave-de-assinatura-do-pec");
      ADD_FAILURE() << value;
    } catch (const SigningKeyUnavailable& e) {
      EXPECT_STREQ(e.what(), "Chave de proteção da integração PEC indisponível.");
    }
  }
  testing::ScopedEnv blank("QUORVEL_PEC_EXTERNAL_PRIVATE_KEY_FILE", "   ");  // counts as unset
  EXPECT_NO_THROW(encrypt_signing_key("chave-de-assinatura-do-pec"));
}

}  // namespace
}  // namespace quorvel::assistant
