/*
 * Covers the path from a client's base name to a working PEC session: the name check, the
 * configuration read from that client's integrator table, and a connection opened with it. The
 * second test walks one table through its states in order, so each step relies on the rows left by
 * the step before.
 */
#include "indicators/engine/connection.hpp"

#include <gtest/gtest.h>

#include "pec/pool.hpp"
#include "pec/secrets.hpp"
#include "support/own_db.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

TEST(OrvalisConexao, SafeBaseName) {
  for (const ordered_json& ok : {ordered_json("___"), ordered_json("_Exemplo1"), ordered_json("abc")})
    EXPECT_EQ(o::safe_base_name(ok), ok.get<std::string>());
  // Non-ASCII letters and the empty text are refused, and the number 12 is not converted to "12".
  for (const ordered_json& bad : {ordered_json("a-b"), ordered_json("a b"), ordered_json("São"), ordered_json(""),
                                  ordered_json(12), ordered_json(nullptr)}) {
    // Caught by hand because the status and the text are checked too; ADD_FAILURE runs only when
    // nothing was thrown.
    try {
      o::safe_base_name(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const o::BaseInvalida& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_STREQ(e.what(), "Base inválida");
    }
  }
}

TEST(OrvalisConexao, EsusConfigAndTableExists) {
  quorvel::testing::ScopedEnv key("QUORVEL_V2_SECRET_BOX_KEY",
                                  "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  quorvel::testing::OwnDatabase own("s8con");
  // The table does not exist yet, and the failure comes back as a message, not as an exception.
  EXPECT_EQ(o::get_esus_config("_b1")["message"], "Erro ao validar conexao e-SUS vinculada ao cliente.");
  own.exec(
      "CREATE TABLE rl_integrador_b1 (descricao TEXT, host TEXT, port TEXT, sslmode TEXT, dbname TEXT, "
      "username TEXT, password TEXT, active BOOLEAN)");
  EXPECT_EQ(o::get_esus_config("_b1")["message"], "Conexao e-SUS APS vinculada ao cliente nao configurada.");
  // A NULL active flag counts as inactive.
  own.exec("INSERT INTO rl_integrador_b1 (descricao, active) VALUES ('e-SUS APS', NULL)");
  EXPECT_EQ(o::get_esus_config("_b1")["message"], "Conexao e-SUS APS inativa.");

  auto kw = quorvel::testing::pg_params();
  own.exec("DELETE FROM rl_integrador_b1");
  const std::string sealed = quorvel::pec::selar_senha_pec("segredo-pec");
  // Values follow $1 to $5: host, port, database, user, sealed password. The database is the
  // test's own, so the PEC session opened later lands there too.
  db::Params params = {kw["host"], kw.count("port") ? kw["port"] : "5432", own.name(), kw["user"], sealed};
  {
    auto c = db::connect();
    db::Cursor cur(*c);
    cur.execute(
        "INSERT INTO rl_integrador_b1 VALUES ('e-SUS APS', $1, $2, 'disable', $3, $4, $5, TRUE)", params);
    // Without the commit, the row would be invisible to other connections.
    c->commit();
  }
  auto res = o::get_esus_config("_b1");
  ASSERT_EQ(res["status"], true) << res.dump();
  // A base written with capitals names the same (lower-case) client table.
  EXPECT_EQ(o::get_esus_config("_B1")["status"], true);
  const auto& cfg = res["config"];
  EXPECT_EQ(cfg["user"], kw["user"]);
  // The table holds the sealed text; the configuration returns the password opened.
  EXPECT_EQ(cfg["password"], "segredo-pec");
  EXPECT_TRUE(cfg.contains("connect_timeout"));
  EXPECT_TRUE(cfg.contains("application_name"));

  // The PEC connection reads only; the test server trusts the user, so the
  // password is not needed to log in.
  ordered_json pec = cfg;
  pec.erase("password");
  auto session = quorvel::pec::abrir_dedicada("_b1", pec, "orvalis_carga");
  auto pcur = session->cursor();
  EXPECT_THROW(pcur.execute("CREATE TABLE pec_escrita (id INT)"), db::DbError);
  auto own_conn = db::connect();
  db::Cursor cur(*own_conn);
  // The lookup ignores the case of the name, as the table was created in lower case.
  EXPECT_TRUE(o::table_exists(cur, "RL_INTEGRADOR_B1"));
  EXPECT_FALSE(o::table_exists(cur, "rl_integrador_b2"));
}
