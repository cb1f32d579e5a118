// Drop detection, the retrying reader and the repetition helpers, and the schema-result cache.
#include "pec/retries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "pec/clock.hpp"
#include "pec/metering.hpp"
#include "pec/pool.hpp"
#include "support/own_db.hpp"
#include "support/pec_connection_fixture.hpp"

namespace esus = quorvel::pec;
namespace db = quorvel::db;
using Registro = esus::Registro;
using quorvel::testing::EsusConexaoDb;

namespace {

// Checks which failures count as a lost connection and how the code that repeats work reacts to
// them. The first two tests need no database: one gives hand-built errors to the classifier, the
// other counts the runs of callables that throw. The fixture tests then cancel or kill real
// sessions under `ler` and compare the number of runs with the pool's state and the metering
// counters. Cache expiry is reached by moving the clock, not by sleeping.
TEST(EsusConexaoParams, DropClassification) {
  struct Caso {
    std::string mensagem;
    std::string sqlstate;
    bool queda;
  };
  // The SQLSTATE class alone cannot decide: 57P01 and 57P03 are drops, while 57014, a cancelled
  // statement, is not. Where the SQLSTATE is empty, only the message is left to tell a closed
  // connection from a rejected password.
  std::vector<Caso> casos = {
      {"terminating connection due to administrator command", "57P01", true},
      {"the database system is starting up", "57P03", true},
      {"connection failure", "08006", true},
      {"sorry, too many clients already", "53300", false},
      {"server closed the connection unexpectedly", "", true},
      {"FATAL: password authentication failed for user \"x\"", "", false},
      {"database \"x\" does not exist", "", false},
      {"relation \"tb_x\" does not exist", "42P01", false},
      {"canceling statement due to statement timeout", "57014", false},
  };
  for (auto& c : casos) {
    EXPECT_EQ(esus::e_queda_de_conexao(db::DbError(c.mensagem, c.sqlstate)), c.queda) << c.mensagem;
  }
  // If a busy answer counted as a drop, the repetition helpers would run the work again on a
  // database that has just reported itself busy.
  EXPECT_FALSE(esus::e_queda_de_conexao(esus::EsusOcupado()));
  EXPECT_EQ(std::string(esus::EsusOcupado().what()),
            "O banco e-SUS deste cliente está ocupado agora. Tente de novo em instantes.");
  EXPECT_EQ(esus::EsusOcupado().status(), 503);
  EXPECT_FALSE(esus::e_queda_de_conexao(std::runtime_error("x")));
}

TEST(EsusConexaoRetry, RepeatsOnlyDrops) {
  int chamadas = 0;
  auto queda = [&] {
    ++chamadas;
    throw db::DbError("server closed the connection unexpectedly", "");
  };
  // The last argument limits total runs, not extra ones: with 1 the first drop goes straight to
  // the caller.
  EXPECT_THROW(esus::repetir_se_cair(queda, "centro", "bpai_geracao", 1), db::DbError);
  EXPECT_EQ(chamadas, 1);
  chamadas = 0;
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_THROW(esus::repetir_se_cair(queda, "centro", "bpai_geracao"), db::DbError);
  EXPECT_EQ(chamadas, 3);
  // Only a lower bound on the waits around the three runs, so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(1400));
  chamadas = 0;
  // The default limit of three applies here too, yet a syntax error would fail the same way each
  // time, so it is thrown after one run.
  EXPECT_THROW(esus::repetir_se_cair(
                   [&] {
                     ++chamadas;
                     throw db::DbError("syntax error", "42601");
                   },
                   "centro", "bpai_geracao"),
               db::DbError);
  EXPECT_EQ(chamadas, 1);
  // The decorator: the base comes from the record; an empty one only skips the metering.
  chamadas = 0;
  auto op = esus::refazer_se_cair("raas_geracao", [&](const Registro& cfg, int x) {
    // The first run drops and the second gets the same arguments: an empty dbname followed by 7
    // gives "7".
    if (++chamadas < 2) throw db::DbError("server closed the connection unexpectedly", "");
    return cfg.value("dbname", std::string()) + std::to_string(x);
  });
  EXPECT_EQ(op(Registro::object(), 7), "7");
  EXPECT_EQ(chamadas, 2);
}

TEST_F(EsusConexaoDb, StatementTimeoutCancelsWithoutRetry) {
  Registro cfg = cliente("lento");
  // With autocommit off, the cancel leaves an aborted transaction behind, and the session must
  // still end up idle in the pool.
  for (const char* autocommit : {"1", "0"}) {
    setting("esus_autocommit", autocommit);
    int chamadas = 0;
    esus::OpcoesLer op;
    op.statement_timeout_ms = 200;
    op.motivo = "teste de tempo limite";
    try {
      esus::ler("lento", "mod_lento", cfg,
                [&](esus::Emprestada& c) {
                  ++chamadas;
                  c.cursor().execute("SELECT pg_sleep(5)");
                },
                op);
      FAIL() << "pg_sleep(5) finished under a 200 ms timeout";
    } catch (const db::DbError& e) {
      EXPECT_EQ(e.sqlstate(), "57014") << autocommit;
    }
    EXPECT_EQ(chamadas, 1);
    Registro p = pool_de("_lento");
    EXPECT_EQ(p["ociosas"]["mod_lento"], 1) << "a cancelled statement keeps the session in the pool";
    auto m = esus::_retirar_medicoes();
    EXPECT_EQ(contador(m, "_lento", "mod_lento", "retentativas"), 0);
    // Makes the next round open a new session under the other autocommit setting, with the idle
    // count starting from nothing.
    esus::fechar_tudo();
  }

  // Reuse: a borrow without a timeout keeps the one an earlier borrower set,
  // and asking for the same value again sends nothing.
  setting("esus_autocommit", "1");
  auto a = esus::abrir("lento", cfg, "mod_lento", {std::nullopt, 60000});
  a->close();
  auto b = esus::abrir("lento", cfg, "mod_lento");
  // PostgreSQL prints 60000 ms as "1min". A borrower that depends on a particular limit must
  // therefore ask for it.
  EXPECT_EQ(b->cursor().execute("SHOW statement_timeout").fetchone()->begin().value(), "1min");
  b->close();
  quorvel::testing::StatementLog log;
  auto c = esus::abrir("lento", cfg, "mod_lento", {std::nullopt, 60000});
  c->close();
  for (auto& s : log.take()) EXPECT_EQ(s.find("SET statement_timeout"), std::string::npos) << s;
}

TEST_F(EsusConexaoDb, DroppedSessionInTheMiddleOfLerIsRetried) {
  Registro cfg = cliente("queda");
  int chamadas = 0;
  esus::OpcoesLer op;
  op.motivo = "teste de queda";
  op.expected_ibge = "3550308";
  auto total = esus::ler("queda", "mod_queda", cfg,
                         [&](esus::Emprestada& c) {
                           ++chamadas;
                           // Only the first run kills its own backend, so its query meets a dead
                           // connection and the second run can finish.
                           if (chamadas == 1) derrubar(backend_pid(c));
                           return c.cursor().execute("SELECT COUNT(*) AS n FROM public.tb_tipo_equipe").fetchone()->at("n").get<int>();
                         },
                         op);
  EXPECT_EQ(total, 8);  // the fixture's team types
  EXPECT_EQ(chamadas, 2);
  auto m = esus::_retirar_medicoes();
  EXPECT_EQ(contador(m, "_queda", "mod_queda", "retentativas"), 1);
  EXPECT_EQ(contador(m, "_queda", "mod_queda", "aberturas"), 2);
  EXPECT_EQ(pool_de("_queda")["abertas"], 1);  // the dead session was discarded

  // A query error is not a drop: raised at once, session kept.
  chamadas = 0;
  EXPECT_THROW(esus::ler("queda", "mod_queda", cfg,
                         [&](esus::Emprestada& c) {
                           ++chamadas;
                           c.cursor().execute("SELECT * FROM public.tb_inexistente");
                         }),
               db::DbError);
  EXPECT_EQ(chamadas, 1);
  // The callback does nothing, so the exception can only come from `ler` itself.
  EXPECT_THROW(esus::ler("!!!", "mod_queda", cfg, [](esus::Emprestada&) {}), std::invalid_argument);
}

TEST_F(EsusConexaoDb, SchemaAnswersAreCachedForAnHour) {
  Registro cfg = cliente("esquema");
  int consultas = 0;
  auto pergunta = [&](esus::Conexao& c) {
    return esus::esquema_guardado(c, {"coluna", "tb_cidadao", "nu_micro_area"}, [&] {
      ++consultas;
      // The cached answer is false on purpose: it must count as a stored answer, not as a missing
      // one.
      return nlohmann::ordered_json(false);
    });
  };
  auto c = esus::abrir("esquema", cfg, "mod_esquema");
  EXPECT_EQ(pergunta(*c), false);
  EXPECT_EQ(pergunta(*c), false);
  EXPECT_EQ(consultas, 1);
  // The connection stays the same, so the second query is due to the entry's age alone.
  esus::detail::_avancar_relogio(3600.0);
  pergunta(*c);
  EXPECT_EQ(consultas, 2);
  c->close();
}

}  // namespace
