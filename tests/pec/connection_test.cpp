#include "pec/connection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/installation.hpp"
#include "db/db.hpp"
#include "pec/client_settings.hpp"
#include "settings/store.hpp"
#include "support/client_tables.hpp"
#include "db/migrations/runner.hpp"
#include "platform/secret_box.hpp"
#include "support/own_db.hpp"
#include "support/pec_fixture.hpp"
#include "support/pg_test.hpp"

namespace esus = quorvel::pec;
namespace db = quorvel::db;
using quorvel::testing::OwnDatabase;
using quorvel::testing::PecDatabase;
using Registro = esus::Registro;

namespace {

// Sum of one counter over every window of (base, module).
double contador(const esus::Medicoes& m, const std::string& base, const std::string& modulo, const std::string& nome) {
  double total = 0;
  for (auto& [chave, vals] : m) {
    if (chave.base != base || chave.modulo != modulo) continue;
    for (auto& [n, v] : vals)
      if (n == nome) total += v;
  }
  return total;
}

long long backend_pid(esus::Conexao& c) {
  auto row = c.cursor().execute("SELECT pg_backend_pid() AS pid").fetchone();
  return row->at("pid").get<long long>();
}

// ---------------------------------------------------------------- pure functions

TEST(EsusConexaoParams, KwargsDeFollowsTheRecord) {
  struct Caso {
    const char* nome;
    Registro config;
    std::optional<long long> timeout;
    const char* chave;
    Registro esperado;
  };
  std::vector<Caso> casos = {
      {"empty host", Registro::object(), {}, "host", "localhost"},
      {"empty port", Registro::object(), {}, "port", 5432},
      {"port text", {{"port", "5433"}}, {}, "port", 5433},
      {"port zero", {{"port", 0}}, {}, "port", 5432},
      {"sslmode default", Registro::object(), {}, "sslmode", "prefer"},
      {"dbname default", Registro::object(), {}, "dbname", ""},
      {"timeout default", Registro::object(), {}, "connect_timeout", 10},
      {"timeout zero", Registro::object(), 0, "connect_timeout", 10},
      {"timeout given", Registro::object(), 3, "connect_timeout", 3},
      {"username empty wins", {{"username", ""}, {"user", "x"}}, {}, "user", ""},
      {"username null gives user", {{"username", nullptr}, {"user", "x"}}, {}, "user", "x"},
      {"plain password", {{"password", "segredo"}}, {}, "password", "segredo"},
      {"keepalives", Registro::object(), {}, "keepalives_idle", 30},
  };
  for (auto& c : casos) {
    Registro kw = esus::kwargs_de(c.config, "busca_ativa", c.timeout);
    EXPECT_EQ(kw.at(c.chave), c.esperado) << c.nome;
  }
  Registro kw = esus::kwargs_de(Registro::object(), "busca_ativa");
  EXPECT_EQ(kw["application_name"], "quorvel-aps:busca_ativa");
  EXPECT_EQ(kw["cursor_factory"], "dict");
  std::vector<std::string> chaves;
  for (auto it = kw.begin(); it != kw.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"host", "port", "dbname", "user", "password", "sslmode", "connect_timeout",
                                              "application_name", "keepalives", "keepalives_idle", "keepalives_interval",
                                              "keepalives_count", "cursor_factory"}));
  EXPECT_FALSE(esus::kwargs_de(Registro::object(), "m", {}, std::nullopt).contains("cursor_factory"));
  EXPECT_EQ(esus::kwargs_de(Registro::object(), "")["application_name"], "quorvel-aps:quorvel");
  auto longo = esus::kwargs_de(Registro::object(), std::string(60, 'm'))["application_name"].get<std::string>();
  EXPECT_EQ(longo, "quorvel-aps:" + std::string(51, 'm'));
  EXPECT_THROW(esus::kwargs_de({{"port", "54x"}}, "m"), std::invalid_argument);
}

TEST(EsusConexaoParams, FingerprintKeysTheAccountOnly) {
  Registro base = {{"host", "10.0.0.1"}, {"port", 5432}, {"dbname", "esus"}, {"username", "u"}, {"password", "p"}};
  auto f = [](const Registro& cfg, const char* modulo, std::optional<long long> t = {}) {
    return esus::_impressao(esus::kwargs_de(cfg, modulo, t));
  };
  std::string a = f(base, "busca_ativa");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, f(base, "outro", 30));
  Registro senha = base;
  senha["password"] = "q";
  Registro ssl = base;
  ssl["sslmode"] = "require";
  EXPECT_NE(a, f(senha, "busca_ativa"));
  EXPECT_NE(a, f(ssl, "busca_ativa"));
}

TEST(EsusConexaoParams, LimitsAndNetworkParameters) {
  EXPECT_EQ(esus::limite_do_modulo("busca_ativa"), 2);
  EXPECT_EQ(esus::limite_do_modulo("Busca_Ativa"), 3);
  EXPECT_EQ(esus::limite_do_modulo(""), 3);

  Registro cfg = {{"host", "h"}, {"connect_timeout", 30}};
  Registro& mesmo = esus::com_parametros_de_rede(cfg, "orvalis_carga");
  EXPECT_EQ(&mesmo, &cfg);
  EXPECT_EQ(cfg["connect_timeout"], 30);
  EXPECT_EQ(cfg["application_name"], "quorvel-aps:orvalis_carga");
  EXPECT_EQ(cfg["keepalives_count"], 3);
  EXPECT_FALSE(cfg.contains("password"));

  Registro interno = {{"_cliente", "centro"}, {"host", "h"}};
  Registro limpo = esus::sem_chaves_internas(interno);
  EXPECT_EQ(limpo, (Registro{{"host", "h"}}));
  EXPECT_TRUE(interno.contains("_cliente"));
}

TEST(EsusConexaoParams, DropClassification) {
  struct Caso {
    std::string mensagem;
    std::string sqlstate;
    bool queda;
  };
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
  EXPECT_THROW(esus::repetir_se_cair(queda, "centro", "bpai_geracao", 1), db::DbError);
  EXPECT_EQ(chamadas, 1);
  chamadas = 0;
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_THROW(esus::repetir_se_cair(queda, "centro", "bpai_geracao"), db::DbError);
  EXPECT_EQ(chamadas, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(1400));
  chamadas = 0;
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
    if (++chamadas < 2) throw db::DbError("server closed the connection unexpectedly", "");
    return cfg.value("dbname", std::string()) + std::to_string(x);
  });
  EXPECT_EQ(op(Registro::object(), 7), "7");
  EXPECT_EQ(chamadas, 2);
}

// ---------------------------------------------------------------- with databases

class EsusConexaoDb : public ::testing::Test {
protected:
  static inline OwnDatabase* own = nullptr;
  static inline PecDatabase* pec = nullptr;

  static void SetUpTestSuite() {
    own = new OwnDatabase("qesus");
    pec = new PecDatabase("qpec");
    own->set_schema_version();
    db::SchemaMigrationScope scope;
    quorvel::settings::ensure_config_table();
    quorvel::db::_prepare_esus_conexao_schema();
  }
  static void TearDownTestSuite() {
    esus::fechar_tudo();
    delete pec;
    delete own;
    pec = nullptr;
    own = nullptr;
  }

  void SetUp() override {
    esus::fechar_tudo();
    own->exec("DELETE FROM public.quorvel_cargas_config; DELETE FROM public.esus_conexao_medicao;");
    esus::_esquecer_config();
    esus::_retirar_medicoes();
  }
  void TearDown() override { esus::fechar_tudo(); }

  static void setting(const std::string& chave, const std::string& valor) {
    quorvel::settings::set_config_value(chave, valor);
    esus::_esquecer_config();
  }

  // A client with its integration table and an "e-SUS APS" row pointing at the PEC fixture.
  static Registro cliente(const std::string& base, bool ativo = true) {
    {
      db::SchemaMigrationScope scope;
      quorvel::testing::create_client_core_tables(base);
    }
    Registro s = pec->settings(ativo);
    db::execute("UPDATE public." + db::client_table("rl_integrador", db::safe_base_suffix(base)) +
                    " SET host = $1, port = $2, sslmode = $3, dbname = $4, username = $5, password = $6, active = $7"
                    " WHERE descricao = 'e-SUS APS'",
                {s["host"].get<std::string>(), s["port"].get<int>(), s["sslmode"].get<std::string>(),
                 s["dbname"].get<std::string>(), s["username"].get<std::string>(), s["password"].get<std::string>(),
                 ativo});
    auto row = quorvel::pec::esus_settings_row(base);
    EXPECT_TRUE(row.has_value());
    return *row;
  }

  static long long sessoes(const std::string& modulo) {
    return std::stoll(pec->scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '" + pec->name() +
                                  "' AND application_name = 'quorvel-aps:" + modulo + "'"));
  }

  // Waits until the server has let go of a backend.
  static bool saiu(long long pid) {
    for (int i = 0; i < 100; ++i) {
      if (pec->scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) == "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }
  static void derrubar(long long pid) {
    quorvel::testing::pg_exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")", pec->name());
    ASSERT_TRUE(saiu(pid));
  }
  static bool sem_sessoes(const std::string& modulo) {
    for (int i = 0; i < 100; ++i) {
      if (sessoes(modulo) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }

  static Registro pool_de(const std::string& base) {
    for (auto& r : esus::situacao())
      if (r["base"] == base) return r;
    return nullptr;
  }
};

TEST_F(EsusConexaoDb, SettingsAreReadWithBoundsAndFallbacks) {
  struct Inteiro {
    const char* valor;
    int esperado;
  };
  for (auto c : std::vector<Inteiro>{{"0", 1}, {"-5", 1}, {"65", 64}, {"1000000", 64}, {" 12 ", 12}, {"8.5", 6}, {"abc", 6}}) {
    setting("esus_max_conexoes_cliente", c.valor);
    EXPECT_EQ(esus::limite_por_cliente(), c.esperado) << c.valor;
  }
  struct Chave {
    const char* valor;
    bool ligado;
  };
  for (auto c : std::vector<Chave>{{" OFF ", false}, {"Não", false}, {"NÃO", false}, {"0", false}, {"no", true}, {"2", true}, {"yes", true}}) {
    setting("esus_pool_ativo", c.valor);
    EXPECT_EQ(esus::pool_ativo(), c.ligado) << c.valor;
  }
  setting("esus_espera_pool_s", "1.5");
  EXPECT_DOUBLE_EQ(esus::espera_pool_s(), 1.5);
  setting("esus_espera_pool_s", "depressa");
  EXPECT_DOUBLE_EQ(esus::espera_pool_s(), esus::ESPERA_MAXIMA_S);

  // The cache keeps a value for 30 s from the moment its read began.
  setting("esus_max_conexoes_cliente", "7");
  EXPECT_EQ(esus::limite_por_cliente(), 7);
  quorvel::settings::set_config_value("esus_max_conexoes_cliente", "9");
  esus::_avancar_relogio(29.0);
  EXPECT_EQ(esus::limite_por_cliente(), 7);
  esus::_avancar_relogio(1.0);
  EXPECT_EQ(esus::limite_por_cliente(), 9);
}

TEST_F(EsusConexaoDb, BorrowGivesBackAndReusesTheSameSession) {
  Registro cfg = cliente("reuso");
  auto a = esus::abrir("reuso", cfg, "mod_reuso");
  EXPECT_FALSE(a->reaproveitada());
  long long pid = backend_pid(*a);
  a->close();
  a->close();  // a second close changes nothing
  Registro p = pool_de("_reuso");
  EXPECT_EQ(p["abertas"], 1);
  EXPECT_EQ(p["ociosas"]["mod_reuso"], 1);

  auto b = esus::abrir("reuso", cfg, "mod_reuso");
  EXPECT_TRUE(b->reaproveitada());
  EXPECT_EQ(backend_pid(*b), pid);
  b->close();

  // Returned A then B: the next borrow gets B, the most recent one.
  auto c1 = esus::abrir("reuso", cfg, "mod_reuso");
  auto c2 = esus::abrir("reuso", cfg, "mod_reuso");
  long long pid2 = backend_pid(*c2);
  c1->close();
  c2->close();
  auto c3 = esus::abrir("reuso", cfg, "mod_reuso");
  EXPECT_EQ(backend_pid(*c3), pid2);
  c3->descartar();
  c3->close();
  EXPECT_EQ(pool_de("_reuso")["abertas"], 1);  // discarded: closed, not pooled

  auto m = esus::_retirar_medicoes();
  EXPECT_EQ(contador(m, "_reuso", "mod_reuso", "aberturas"), 2);
  EXPECT_EQ(contador(m, "_reuso", "mod_reuso", "emprestimos"), 5);
  EXPECT_EQ(contador(m, "_reuso", "mod_reuso", "reusos"), 3);

  // A session dropped without close gives itself back.
  { auto esquecida = esus::abrir("reuso", cfg, "mod_reuso"); }
  EXPECT_EQ(pool_de("_reuso")["ociosas"]["mod_reuso"], 1);
  EXPECT_FALSE(pool_de("_reuso")["emprestadas"].contains("mod_reuso"));
}

TEST_F(EsusConexaoDb, ModuleLimitWaitsThenRefuses) {
  Registro cfg = cliente("limite");
  setting("esus_espera_pool_s", "0.4");
  auto a = esus::abrir("limite", cfg, "busca_ativa");
  auto b = esus::abrir("limite", cfg, "busca_ativa");
  auto inicio = std::chrono::steady_clock::now();
  try {
    esus::abrir("limite", cfg, "busca_ativa");
    FAIL() << "third borrow of a module limited to 2 was served";
  } catch (const esus::EsusOcupado& e) {
    EXPECT_EQ(std::string(e.what()), "O banco e-SUS deste cliente está ocupado agora. Tente de novo em instantes.");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(350));
  EXPECT_EQ(pool_de("_limite")["abertas"], 2);  // the client still had room; nothing was evicted or opened

  // A waiting borrower is served as soon as a connection comes back.
  setting("esus_espera_pool_s", "5");
  std::atomic<bool> servido{false};
  std::thread t([&] {
    auto c = esus::abrir("limite", cfg, "busca_ativa");
    servido = c->reaproveitada();
    c->close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  a->close();
  t.join();
  EXPECT_TRUE(servido);
  b->close();
  auto m = esus::_retirar_medicoes();
  EXPECT_EQ(contador(m, "_limite", "busca_ativa", "recusas_pool"), 1);
  EXPECT_GE(contador(m, "_limite", "busca_ativa", "espera_ms_max"), 150);
}

TEST_F(EsusConexaoDb, ClientLimitEvictsTheOldestIdleOfAnotherModule) {
  Registro cfg = cliente("cheio");
  setting("esus_max_conexoes_cliente", "3");
  setting("esus_espera_pool_s", "0.2");
  auto a1 = esus::abrir("cheio", cfg, "mod_a");
  auto a2 = esus::abrir("cheio", cfg, "mod_a");
  auto b1 = esus::abrir("cheio", cfg, "mod_b");
  // Client full, no idle connection of another module: wait, then refuse.
  EXPECT_THROW(esus::abrir("cheio", cfg, "mod_c"), esus::EsusOcupado);
  long long velho = backend_pid(*a1);
  a1->close();
  esus::_avancar_relogio(1.0);
  b1->close();
  auto c1 = esus::abrir("cheio", cfg, "mod_c");
  EXPECT_FALSE(c1->reaproveitada());
  Registro p = pool_de("_cheio");
  EXPECT_EQ(p["abertas"], 3);
  EXPECT_FALSE(p["ociosas"].contains("mod_a"));  // the oldest idle one was evicted
  EXPECT_EQ(p["ociosas"]["mod_b"], 1);
  EXPECT_TRUE(saiu(velho));
  a2->close();
  c1->close();
}

TEST_F(EsusConexaoDb, IdleSessionsArePrunedAndProbed) {
  Registro cfg = cliente("poda");
  auto a = esus::abrir("poda", cfg, "mod_poda");
  long long pid = backend_pid(*a);
  a->close();
  // Idle for 25 s: probed before reuse; a dead one is replaced by a new session.
  esus::_avancar_relogio(25.0);
  derrubar(pid);
  auto b = esus::abrir("poda", cfg, "mod_poda");
  EXPECT_FALSE(b->reaproveitada());
  EXPECT_NE(backend_pid(*b), pid);
  b->close();
  EXPECT_EQ(pool_de("_poda")["abertas"], 1);

  esus::_avancar_relogio(119.0);  // up to 120 s idle stays
  esus::_podar_todos();
  EXPECT_EQ(pool_de("_poda")["abertas"], 1);
  esus::_avancar_relogio(2.0);
  esus::_podar_todos();
  EXPECT_TRUE(pool_de("_poda").is_null());  // emptied pools leave the registry
  EXPECT_TRUE(sem_sessoes("mod_poda"));

  // A pass never removes a pool with a borrowed connection; fechar_tudo leaves it open.
  auto c = esus::abrir("poda", cfg, "mod_poda");
  auto d = esus::abrir("poda", cfg, "mod_poda");
  d->close();
  esus::_avancar_relogio(200.0);
  esus::_podar_todos();
  EXPECT_EQ(pool_de("_poda")["abertas"], 1);
  esus::fechar_tudo();
  EXPECT_TRUE(esus::situacao().empty());
  EXPECT_EQ(backend_pid(*c) > 0, true);
  c->close();
}

TEST_F(EsusConexaoDb, PooledSessionsAreReadOnly) {
  Registro cfg = cliente("leitura");
  for (const char* autocommit : {"1", "0"}) {
    setting("esus_autocommit", autocommit);
    auto c = esus::abrir("leitura", cfg, "mod_leitura");
    EXPECT_TRUE(c->readonly());
    try {
      c->cursor().execute("INSERT INTO public.tb_cbo (co_cbo, no_cbo) VALUES (99, 'X')");
      FAIL() << "a write went through a pooled session";
    } catch (const db::DbError& e) {
      EXPECT_EQ(e.sqlstate(), "25006") << autocommit;
    }
    c->close();
  }
  EXPECT_EQ(pec->scalar("SELECT COUNT(*) FROM public.tb_cbo WHERE co_cbo = 99"), "0");

  // A session switched to read-write is closed on its return, never pooled.
  setting("esus_autocommit", "1");
  esus::fechar_tudo();
  auto c = esus::abrir("leitura", cfg, "mod_leitura");
  c->cursor().execute("SET default_transaction_read_only = off");
  c->close();
  EXPECT_EQ(pool_de("_leitura")["abertas"], 0);

  // Dedicated sessions: read-only unless the caller asks to write.
  auto ro = esus::abrir_dedicada("leitura", cfg, "carga_pbf");
  EXPECT_THROW(ro->cursor().execute("CREATE TABLE public.tmp_x (id int)"), db::DbError);
  ro->close();
  esus::OpcoesDedicada escrita;
  escrita.somente_leitura = false;
  escrita.motivo = "teste";
  auto rw = esus::abrir_dedicada("leitura", cfg, "carga_pbf", escrita);
  EXPECT_FALSE(rw->autocommit());
  rw->cursor().execute("CREATE TABLE public.tmp_x (id int)");
  rw->commit();
  rw->close();
  EXPECT_EQ(pec->scalar("SELECT to_regclass('public.tmp_x') IS NOT NULL"), "t");
  pec->exec("DROP TABLE public.tmp_x");
}

TEST_F(EsusConexaoDb, StatementTimeoutCancelsWithoutRetry) {
  Registro cfg = cliente("lento");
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
    esus::fechar_tudo();
  }

  // Reuse: a borrow without a timeout keeps the one an earlier borrower set,
  // and asking for the same value again sends nothing.
  setting("esus_autocommit", "1");
  auto a = esus::abrir("lento", cfg, "mod_lento", {std::nullopt, 60000});
  a->close();
  auto b = esus::abrir("lento", cfg, "mod_lento");
  EXPECT_EQ(b->cursor().execute("SHOW statement_timeout").fetchone()->begin().value(), "1min");
  b->close();
  quorvel::testing::StatementLog log;
  auto c = esus::abrir("lento", cfg, "mod_lento", {std::nullopt, 60000});
  c->close();
  for (auto& s : log.take()) EXPECT_EQ(s.find("SET statement_timeout"), std::string::npos) << s;
}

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

TEST_F(EsusConexaoDb, DroppedSessionInTheMiddleOfLerIsRetried) {
  Registro cfg = cliente("queda");
  int chamadas = 0;
  esus::OpcoesLer op;
  op.motivo = "teste de queda";
  op.expected_ibge = "3550308";
  auto total = esus::ler("queda", "mod_queda", cfg,
                         [&](esus::Emprestada& c) {
                           ++chamadas;
                           if (chamadas == 1) derrubar(backend_pid(c));
                           return c.cursor().execute("SELECT COUNT(*) AS n FROM public.tb_tipo_equipe").fetchone()->at("n").get<int>();
                         },
                         op);
  EXPECT_EQ(total, 6);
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
  EXPECT_THROW(esus::ler("!!!", "mod_queda", cfg, [](esus::Emprestada&) {}), std::invalid_argument);
}

TEST_F(EsusConexaoDb, MeteringRowsPerHourClientAndModule) {
  Registro cfg = cliente("medida");
  for (const char* modulo : {"mod_m1", "mod_m1", "mod_m2"}) esus::abrir("medida", cfg, modulo)->close();
  esus::_avancar_relogio(3600.0);
  esus::abrir("medida", cfg, "mod_m1")->close();

  // An old row of any process is deleted by the write.
  own->exec("INSERT INTO public.esus_conexao_medicao (janela, base, modulo, processo, emprestimos) "
            "VALUES (NOW() - interval '40 days', '_velha', 'x', 'outro', 1)");
  // A failed write keeps every count for the next one.
  own->exec("ALTER TABLE public.esus_conexao_medicao RENAME TO esus_conexao_medicao_x");
  EXPECT_ANY_THROW(esus::gravar_medicoes());
  own->exec("ALTER TABLE public.esus_conexao_medicao_x RENAME TO esus_conexao_medicao");
  EXPECT_EQ(esus::gravar_medicoes(), 3);
  EXPECT_EQ(esus::gravar_medicoes(), 0);

  auto rows = db::fetch_all(
      "SELECT base, modulo, processo, emprestimos, reusos, aberturas, EXTRACT(EPOCH FROM janela)::BIGINT AS janela "
      "FROM public.esus_conexao_medicao ORDER BY janela, modulo");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["modulo"], "mod_m1");
  EXPECT_EQ(rows[0]["emprestimos"], 2.0);
  EXPECT_EQ(rows[0]["reusos"], 1.0);
  EXPECT_EQ(rows[1]["modulo"], "mod_m2");
  EXPECT_EQ(rows[2]["modulo"], "mod_m1");
  EXPECT_EQ(rows[2]["janela"].get<long long>() - rows[0]["janela"].get<long long>(), 3600);
  EXPECT_EQ(rows[0]["janela"].get<long long>() % 3600, 0);
  EXPECT_EQ(rows[0]["processo"], esus::processo());

  auto r = esus::resumo(7, std::string("medida"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["base"], "_medida");
  EXPECT_EQ(r[0]["emprestimos"], 3);
  EXPECT_EQ(r[0]["reusos"], 1);
  EXPECT_DOUBLE_EQ(r[0]["reuso_pct"].get<double>(), 33.3);
  EXPECT_DOUBLE_EQ(r[1]["reuso_pct"].get<double>(), 0.0);

  // Metering switched off: nothing is recorded.
  quorvel::testing::ScopedEnv off("QUORVEL_V2_ESUS_MEDICAO", " OFF ");
  EXPECT_FALSE(esus::medicao_ativa());
  esus::abrir("medida", cfg, "mod_m1")->close();
  EXPECT_EQ(esus::gravar_medicoes(), 0);
}

TEST_F(EsusConexaoDb, MaintenanceThreadStartsWithTheFirstMeteredEvent) {
  Registro cfg = cliente("fio");
  esus::abrir("fio", cfg, "mod_fio")->close();
  EXPECT_TRUE(esus::_manutencao_ativa());
  // The thread names itself as it starts: give it a moment.
  bool achou = false;
  for (int tentativa = 0; tentativa < 100 && !achou; ++tentativa) {
    for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream f(t.path() / "comm");
      std::string nome;
      std::getline(f, nome);
      if (nome == "esus-conexao") achou = true;
    }
    if (!achou) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(achou);
}

TEST_F(EsusConexaoDb, PoolSwitchedOffOpensAndClosesEveryTime) {
  Registro cfg = cliente("semPool");
  setting("esus_pool_ativo", "off");
  auto a = esus::abrir("semPool", cfg, "busca_ativa");
  auto b = esus::abrir("semPool", cfg, "busca_ativa");
  auto c = esus::abrir("semPool", cfg, "busca_ativa");  // no limit without the pool
  a->close();
  b->close();
  c->close();
  EXPECT_TRUE(esus::situacao().empty());
  EXPECT_TRUE(sem_sessoes("busca_ativa"));
}

TEST_F(EsusConexaoDb, SchemaAnswersAreCachedForAnHour) {
  Registro cfg = cliente("esquema");
  int consultas = 0;
  auto pergunta = [&](esus::Conexao& c) {
    return esus::esquema_guardado(c, {"coluna", "tb_cidadao", "nu_micro_area"}, [&] {
      ++consultas;
      return nlohmann::ordered_json(false);
    });
  };
  auto c = esus::abrir("esquema", cfg, "mod_esquema");
  EXPECT_EQ(pergunta(*c), false);
  EXPECT_EQ(pergunta(*c), false);
  EXPECT_EQ(consultas, 1);
  esus::_avancar_relogio(3600.0);
  pergunta(*c);
  EXPECT_EQ(consultas, 2);
  c->close();
}

TEST_F(EsusConexaoDb, SealedPasswordIsOpenedAndNeverShown) {
  quorvel::testing::ScopedEnv chave("QUORVEL_V2_SECRET_BOX_KEY",
                                    quorvel::secret_box::base64_encode(std::string(32, 'k')).c_str());
  std::string selada = esus::selar_senha_pec("s3nh@");
  EXPECT_TRUE(selada.rfind("enc:v1:", 0) == 0);
  EXPECT_EQ(selada.find("s3nh@"), std::string::npos);
  EXPECT_EQ(esus::senha_pec({{"password", selada}}), "s3nh@");
  EXPECT_EQ(esus::senha_pec({{"password", "legada"}}), "legada");
  EXPECT_EQ(esus::senha_pec(Registro::object()), "");
  std::string adulterada = selada;
  adulterada[adulterada.size() - 3] = adulterada[adulterada.size() - 3] == 'A' ? 'B' : 'A';
  try {
    esus::senha_pec({{"password", adulterada}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("s3nh@"), std::string::npos);
  }

  // A client whose stored password is sealed still connects; the status shows no secret.
  Registro cfg = cliente("selada");
  cfg["password"] = esus::selar_senha_pec(pec->settings()["password"].get<std::string>());
  auto c = esus::abrir("selada", cfg, "mod_selada");
  c->close();
  EXPECT_EQ(esus::situacao().front().dump().find("password"), std::string::npos);
  // A record stripped for a connect call of the caller's own carries the opened password.
  Registro sel = {{"_cliente", "selada"}, {"password", selada}};
  EXPECT_EQ(esus::sem_chaves_internas(sel), (Registro{{"password", "s3nh@"}}));
}

TEST(PecFixture, GeneratesTheSameMunicipalityForTheSameSeed) {
  PecDatabase a("qpeca"), b("qpecb"), c("qpecc");
  auto ma = a.generate_municipality(6, 11);
  auto mb = b.generate_municipality(6, 11);
  c.generate_municipality(6, 12);
  EXPECT_EQ(ma.units, 6);
  EXPECT_EQ(ma.teams, mb.teams);
  EXPECT_EQ(a.count("tb_unidade_saude"), 6);
  EXPECT_EQ(a.count("tb_equipe"), ma.teams);
  EXPECT_EQ(a.count("tb_prof"), ma.professionals);
  EXPECT_EQ(a.count("tb_lotacao"), ma.allocations);
  EXPECT_EQ(std::stoi(a.scalar("SELECT COUNT(*) FROM tb_lotacao WHERE dt_desativacao_lotacao IS NULL")),
            ma.active_allocations);
  EXPECT_EQ(std::stoi(a.scalar("SELECT COUNT(*) FROM tb_equipe WHERE st_ativo = 1")), ma.active_teams);
  // Every allocation points at an existing professional, team and the team's unit.
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM tb_lotacao l LEFT JOIN tb_prof p ON p.co_seq_prof = l.co_prof "
                     "LEFT JOIN tb_equipe e ON e.co_seq_equipe = l.co_equipe "
                     "WHERE p.co_seq_prof IS NULL OR e.co_unidade_saude IS DISTINCT FROM l.co_unidade_saude"),
            "0");
  const std::string digest =
      "SELECT md5(string_agg(t::text, '|' ORDER BY t::text)) FROM (SELECT * FROM tb_prof UNION ALL "
      "SELECT co_ator_papel, co_cbo, NULL, co_prof::text, co_unidade_saude::text, NULL, dt_desativacao_lotacao::text "
      "FROM tb_lotacao) t";
  EXPECT_EQ(a.scalar(digest), b.scalar(digest));
  EXPECT_NE(a.scalar(digest), c.scalar(digest));
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM tb_prof WHERE length(nu_cpf) <> 11 OR length(nu_cns) <> 15"), "0");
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
  quorvel::config::override_paths(paths);
  EXPECT_EQ(k1.size(), 32u);
  EXPECT_EQ(k1, k2);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "runtime" / "secret-box-v1.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// ---------------------------------------------------------------- active clients

TEST_F(EsusConexaoDb, ActiveEsusBasesSkipsMissingAndMalformedClients) {
  cliente("ativo1");
  cliente("centro");
  cliente("inativo", false);
  {
    db::SchemaMigrationScope scope;
    quorvel::testing::create_client_core_tables("semlinha");
  }
  db::execute("DELETE FROM public.rl_integrador_semlinha");
  own->exec("CREATE TABLE public.rl_integrador_torta (descricao TEXT, ativo BOOLEAN);"
            "INSERT INTO public.rl_integrador_torta VALUES ('e-SUS APS', TRUE);"
            "CREATE VIEW public.rl_integrador_visao AS SELECT 'e-SUS APS'::TEXT AS descricao, TRUE AS active;"
            "CREATE SCHEMA IF NOT EXISTS outro; CREATE TABLE outro.rl_integrador_fora (descricao TEXT, active BOOLEAN);"
            "INSERT INTO outro.rl_integrador_fora VALUES ('e-SUS APS', TRUE);");
  auto r = quorvel::pec::active_esus_bases(
      {"ativo1", "centro", "_centro", "inativo", "semlinha", "torta", "visao", "fora", "nunca", "_", "!!!", "", "12"});
  EXPECT_EQ(r, (std::set<std::string>{"_ativo1", "_centro", "_visao"}));
  EXPECT_TRUE(quorvel::pec::active_esus_bases({}).empty());
  EXPECT_FALSE(quorvel::pec::esus_settings_row("nunca").has_value());
  EXPECT_FALSE(quorvel::pec::esus_settings_row("semlinha").has_value());

  // 65 existing tables, one of them unreadable: the others are still judged.
  std::vector<std::string> bases;
  std::string ddl;
  for (int i = 0; i < 65; ++i) {
    std::string b = "lote" + std::to_string(i);
    bases.push_back(b);
    ddl += "CREATE TABLE public.rl_integrador_" + b + " (descricao TEXT, active BOOLEAN);";
    ddl += "INSERT INTO public.rl_integrador_" + b + " VALUES ('e-SUS APS', " + (i % 2 ? "TRUE" : "FALSE") + ");";
  }
  ddl += "ALTER TABLE public.rl_integrador_lote3 DROP COLUMN active;";
  own->exec(ddl);
  auto lote = quorvel::pec::active_esus_bases(bases);
  EXPECT_EQ(lote.size(), 31u);  // 32 odd numbers below 65, lote3 unreadable
  EXPECT_TRUE(lote.count("_lote1"));
  EXPECT_FALSE(lote.count("_lote3"));
  EXPECT_FALSE(lote.count("_lote2"));
}

}  // namespace
