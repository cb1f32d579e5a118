// The borrowed connection: per-transaction statement timeout and scope use.
#include "pec/borrowed_connection.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "pec/pool.hpp"
#include "support/own_cluster.hpp"
#include "support/own_db.hpp"
#include "support/pec_connection_fixture.hpp"
#include "support/soon.hpp"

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

// A statement under way in a borrowed session, or in a session outside the
// pools (a PBF stage batch's, a load's page), waiting on a lock
// another session of the PEC holds, when the web program's stop cuts what
// its requests still run: it is cancelled on the PEC server, and its wait
// ends with the server's error while the lock is still held.
TEST_F(EsusConexaoDb, TheStopsCutCancelsAStatementUnderWayOnThePecServer) {
  Registro cfg = cliente("corte");
  pec->exec("CREATE TABLE IF NOT EXISTS public.teste_corte (x int)");
  auto looker = db::Connection::open(pec->keywords(), db::Origin::pec);
  looker->set_autocommit(true);
  for (const bool dedicated : {false, true}) {
    SCOPED_TRACE(dedicated ? "dedicated session" : "borrowed session");
    auto holder = db::Connection::open(pec->keywords(), db::Origin::pec);
    holder->exec("LOCK TABLE public.teste_corte IN ACCESS EXCLUSIVE MODE");
    std::unique_ptr<esus::Emprestada> borrowed;
    std::unique_ptr<esus::ConexaoPec> own;
    esus::Conexao* c = nullptr;
    if (dedicated) {
      own = esus::abrir_dedicada("corte", cfg, "mod_corte");
      c = own.get();
    } else {
      borrowed = esus::abrir("corte", cfg, "mod_corte");
      c = borrowed.get();
    }
    auto waited = std::async(std::launch::async, [&] {
      try {
        c->cursor().execute("SELECT count(*) FROM public.teste_corte");
        return std::string("answered");
      } catch (const db::DbError& e) {
        return e.sqlstate();
      }
    });
    const bool waiting = quorvel::testing::comes_true([&] {
      return looker->exec("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = current_database() "
                          "AND wait_event_type = 'Lock'").rows.at(0)["n"] == 1;
    }, std::chrono::seconds(60), std::chrono::milliseconds(50));
    const std::size_t cut = waiting ? esus::interromper_consultas_em_andamento(std::chrono::seconds(5)) : 0;
    // without the cut the statement waits for the lock
    const bool ended = waited.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    holder->rollback();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(cut, 1u);
    EXPECT_TRUE(ended);
    EXPECT_EQ(waited.get(), "57014");  // canceled on the server
    if (borrowed) borrowed->close();
    if (own) own->close();
    EXPECT_EQ(esus::interromper_consultas_em_andamento(std::chrono::seconds(5)), 0u);  // nothing held any more
  }
}

// The stop's cut of a statement under way whose PEC answers nothing, not its
// cancel either (every process of its server held still): once the cut's
// wait for the cancel is over, the session's socket is shut through the
// descriptor the cut keeps of its own, so the statement's wait ends at once
// with a failure instead of waiting for the server.
TEST_F(EsusConexaoDb, TheStopsCutShutsTheSessionOfAStatementWhosePecAnswersNothing) {
  quorvel::testing::OwnCluster parado{"segredo"};
  const Registro cfg = cliente_em("parado", parado, "segredo");
  auto c = esus::abrir("parado", cfg, "mod_parado");
  auto waited = std::async(std::launch::async, [&] {
    try {
      c->cursor().execute("SELECT pg_sleep(600)");
      return std::string("answered");
    } catch (const db::DbError&) {
      return std::string("failed");
    }
  });
  auto looker = db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(parado.port())},
                                      {"dbname", "postgres"}, {"user", "postgres"}, {"password", "segredo"}});
  looker->set_autocommit(true);
  const std::string sleeping =
      "SELECT pid FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)' AND datname = current_database()";
  const bool running = quorvel::testing::comes_true([&] { return !looker->exec(sleeping).rows.empty(); },
                                                    std::chrono::seconds(60), std::chrono::milliseconds(50));
  parado.pause();
  const std::size_t cut = running ? esus::interromper_consultas_em_andamento(std::chrono::seconds(1)) : 0;
  // without the shut the statement waits for as long as the server is held
  const bool ended = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  parado.resume();
  looker->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)' "
               "AND datname = current_database()");
  ASSERT_TRUE(running);
  EXPECT_EQ(cut, 1u);
  EXPECT_TRUE(ended);
  EXPECT_EQ(waited.get(), "failed");
  c->close();
}

}  // namespace
