// The stored PEC password and the local secret-box key.
#include "pec/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "config/installation.hpp"
#include "pec/connect_params.hpp"
#include "pec/pool.hpp"
#include "platform/secret_box.hpp"
#include "support/pec_connection_fixture.hpp"
#include "support/pg_test.hpp"

namespace esus = quorvel::pec;
using Registro = esus::Registro;
using quorvel::testing::EsusConexaoDb;

namespace {

// Follows a PEC password from sealing, through the stored record, to a working connection, and
// then checks how the sealing key is made when the environment gives none. The first test fixes
// the key through the environment; the second removes that variable and points the runtime
// directory at a temporary one.
TEST_F(EsusConexaoDb, SealedPasswordIsOpenedAndNeverShown) {
  quorvel::testing::ScopedEnv chave("QUORVEL_V2_SECRET_BOX_KEY",
                                    quorvel::secret_box::base64_encode(std::string(32, 'k')).c_str());
  std::string selada = esus::selar_senha_pec("s3nh@");
  EXPECT_TRUE(selada.rfind("enc:v1:", 0) == 0);
  EXPECT_EQ(selada.find("s3nh@"), std::string::npos);
  EXPECT_EQ(esus::senha_pec({{"password", selada}}), "s3nh@");
  // A value without the `enc:v1:` prefix is returned as it stands, and a record without a password
  // gives an empty string.
  EXPECT_EQ(esus::senha_pec({{"password", "legada"}}), "legada");
  EXPECT_EQ(esus::senha_pec(Registro::object()), "");
  std::string adulterada = selada;
  // Picks B when the character is already A, so the text really changes.
  adulterada[adulterada.size() - 3] = adulterada[adulterada.size() - 3] == 'A' ? 'B' : 'A';
  try {
    esus::senha_pec({{"password", adulterada}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("s3nh@"), std::string::npos);
  }

  // A client whose stored password is sealed still connects; the status shows no secret.
  Registro cfg = cliente("selada");
  // Seals the test server's real password, so the open works only if it is unsealed on the way.
  cfg["password"] = esus::selar_senha_pec(pec->settings()["password"].get<std::string>());
  auto c = esus::abrir("selada", cfg, "mod_selada");
  c->close();
  EXPECT_EQ(esus::situacao().front().dump().find("password"), std::string::npos);
  // A record stripped for a connect call of the caller's own carries the opened password.
  Registro sel = {{"_cliente", "selada"}, {"password", selada}};
  EXPECT_EQ(esus::sem_chaves_internas(sel), (Registro{{"password", "s3nh@"}}));
}

TEST_F(EsusConexaoDb, KeyFileIsCreatedOwnerOnlyOnce) {
  quorvel::testing::ScopedEnv sem("QUORVEL_V2_SECRET_BOX_KEY", nullptr);
  quorvel::testing::TempDir dir;
  auto paths = quorvel::config::paths();
  auto novo = paths;
  novo.runtime_dir = dir.path() / "runtime";
  quorvel::config::override_paths(novo);
  std::string k1 = esus::chave_secret_box();
  std::string k2 = esus::chave_secret_box();
  // Restored before the checks, because a failing ASSERT_EQ leaves the test at once.
  quorvel::config::override_paths(paths);
  EXPECT_EQ(k1.size(), 32u);
  // A different key on the second call would make passwords sealed with the first unreadable.
  EXPECT_EQ(k1, k2);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "runtime" / "secret-box-v1.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

}  // namespace
