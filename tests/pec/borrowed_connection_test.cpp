// The borrowed connection: per-transaction statement timeout and scope use.
#include "pec/borrowed_connection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/db.hpp"
#include "pec/pool.hpp"
#include "support/own_db.hpp"
#include "support/pec_connection_fixture.hpp"

namespace esus = quorvel::pec;
namespace db = quorvel::db;
using Registro = esus::Registro;
using quorvel::testing::EsusConexaoDb;

namespace {

TEST_F(EsusConexaoDb, TransactionModeSetsTheTimeoutPerTransaction) {
  Registro cfg = cliente("transacao");
  setting("esus_autocommit", "0");
  quorvel::testing::StatementLog log;
  auto c = esus::abrir("transacao", cfg, "mod_tx", {std::nullopt, 1500});
  c->cursor().execute("SELECT 1");
  c->cursor().execute("SELECT 2");
  c->rollback();
  c->cursor().execute("SELECT 3");
  c->close();
  int locais = 0;
  for (auto& s : log.take()) {
    EXPECT_EQ(s.find("SET statement_timeout"), std::string::npos) << s;
    if (s == "SET LOCAL statement_timeout = 1500") ++locais;
  }
  EXPECT_EQ(locais, 2);  // once per transaction

  // Scope use: commit on a normal end, rollback when the block throws.
  auto d = esus::abrir("transacao", cfg, "mod_tx");
  EXPECT_EQ(d->transacao([](esus::Conexao& x) { return x.cursor().execute("SELECT 5 AS v").fetchone()->at("v"); }), 5);
  EXPECT_EQ(d->estado_transacao(), esus::EstadoTransacao::ocioso);
  EXPECT_THROW(d->transacao([](esus::Conexao& x) { x.cursor().execute("SELECT 1/0"); }), db::DbError);
  EXPECT_EQ(d->estado_transacao(), esus::EstadoTransacao::ocioso);
  d->close();
}

}  // namespace
