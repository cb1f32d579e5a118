// Schema migrations against a real database holding the core schema of the
// setup wizard: version record, reconciliation, the newer-build guard, the
// migration lock shared with client provisioning, clients whose bases would
// share tables, the append-only booking history and the full table list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/http_error.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "setup/install.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "config/version.hpp"
#include "routing/route_core.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace db = quorvel::db;
namespace mig = quorvel::db;
using quorvel::testing::OwnDatabase;
using quorvel::testing::ScopedEnv;

namespace {

long long scalar(const std::string& sql, const db::Params& params = {}) {
  auto row = db::fetch_one(sql, params);
  return row ? (*row)["n"].get<long long>() : -1;
}

std::set<std::string> public_tables() {
  std::set<std::string> out;
  for (const auto& r : db::fetch_all(
           "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'")) {
    out.insert(r["table_name"].get<std::string>());
  }
  return out;
}

// A connection outside the pool, in autocommit, to play another session.
std::unique_ptr<db::Connection> other_session() {
  auto conn = db::Connection::open(quorvel::config::database_kwargs());
  conn->set_autocommit(true);
  return conn;
}

// The status and detail a request step refuses with ({0, ""} when it passes).
std::pair<int, std::string> refusal_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const quorvel::common::HttpError& e) {
    return {e.status(), e.what()};
  }
  return {0, ""};
}

std::string error_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class Migrations : public ::testing::Test {
protected:
  void SetUp() override {
    quorvel::entry::use_schema_plan();
    own_ = std::make_unique<OwnDatabase>("qmig");
    quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                      quorvel::setup::Administrador{"Admin", "", "segredo1", "segredo1"});
  }
  void TearDown() override { own_.reset(); }

  // A client row as the client administration inserts it; returns its id.
  long long add_client(const std::string& base, const std::string& nome) {
    long long id = 0;
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute("INSERT INTO public.cd_clientes (nome, alias, base) VALUES ($1, $2, $3) RETURNING id_cliente",
                  {nome, "alias_" + std::to_string(++aliases_), base});
      id = (*cur.fetchone())["id_cliente"].get<long long>();
    });
    return id;
  }
  nlohmann::ordered_json record(long long id, const std::string& base, const std::string& nome) {
    return {{"id_cliente", id}, {"base", base}, {"nome", nome}, {"alias", nome}};
  }

  std::unique_ptr<OwnDatabase> own_;
  int aliases_ = 0;
};

TEST_F(Migrations, FirstRunRecordsTheVersionAndLaterRunsReconcileAndRepair) {
  const auto first = mig::run_schema_migrations();
  EXPECT_EQ(first.dump(), nlohmann::ordered_json({{"changed", true},
                                                  {"reconciled", true},
                                                  {"version", db::CURRENT_SCHEMA_VERSION},
                                                  {"app_version", std::string(quorvel::config::APP_VERSION)}})
                              .dump());
  auto row = db::fetch_one("SELECT version, app_version, applied_by FROM public.quorvel_schema_migrations");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["app_version"], std::string(quorvel::config::APP_VERSION));
  EXPECT_EQ((*row)["applied_by"], mig::detail::_migration_owner());
  // The engine's definition of the update control comes first and stands.
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM information_schema.columns WHERE table_name = 'orvalis_360_controle'"
                   " AND column_name = 'last_id' AND is_nullable = 'YES'"),
            1);

  // Another writer's identity and a lost table: the next run repairs and re-stamps.
  own_->exec("UPDATE public.quorvel_schema_migrations SET applied_by = 'outra:1', applied_at = NOW() - INTERVAL '1 day'");
  own_->exec("DROP TABLE public.quorvel_usuario_log");
  own_->exec("DROP TABLE public.agenda_regra");
  const auto second = mig::run_schema_migrations();
  EXPECT_FALSE(second["changed"].get<bool>());
  EXPECT_TRUE(second["reconciled"].get<bool>());
  EXPECT_EQ(second["version"], db::CURRENT_SCHEMA_VERSION);
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM public.quorvel_schema_migrations"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM public.quorvel_schema_migrations WHERE applied_by = $1"
                   " AND applied_at > NOW() - INTERVAL '1 hour'",
                   {mig::detail::_migration_owner()}),
            1);
  EXPECT_TRUE(db::table_exists("quorvel_usuario_log"));
  EXPECT_TRUE(db::table_exists("agenda_regra"));
}

TEST_F(Migrations, DatabaseOfANewerBuildIsLeftUntouched) {
  const int newer = db::CURRENT_SCHEMA_VERSION + 1;
  own_->set_schema_version(newer);
  const auto result = mig::run_schema_migrations();
  EXPECT_FALSE(result["changed"].get<bool>());
  EXPECT_FALSE(result["reconciled"].get<bool>());
  EXPECT_EQ(result["version"], newer);
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM public.quorvel_schema_migrations WHERE version = $1", {newer}), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM public.quorvel_schema_migrations"), 1);
  EXPECT_FALSE(db::table_exists("agenda_vaga"));
  EXPECT_FALSE(db::table_exists("quorvel_usuario_log"));
}

TEST_F(Migrations, TwoRunsStartedTogetherEndWithOneVersionRow) {
  add_client("exemplo", "Exemplo");
  std::vector<nlohmann::ordered_json> results(2);
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      errors[i] = error_of([&] { results[i] = mig::run_schema_migrations(); });
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(errors[0], "");
  ASSERT_EQ(errors[1], "");
  EXPECT_EQ(results[0]["changed"].get<bool>() + results[1]["changed"].get<bool>(), 1);
  EXPECT_TRUE(results[0]["reconciled"].get<bool>() && results[1]["reconciled"].get<bool>());
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM public.quorvel_schema_migrations"), 1);
}

TEST_F(Migrations, ProvisioningTakesTheLockWithoutWaiting) {
  mig::run_schema_migrations();
  const long long id = add_client(" __Novo_Cliente ", "Novo");

  auto holder = other_session();
  holder->exec("SELECT pg_advisory_lock(47427, 6100)");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { mig::provision_client_schema(record(id, " __Novo_Cliente ", "Novo")); }),
            mig::PROVISIONAMENTO_OCUPADO);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(db::table_exists("rl_integrador_novo_cliente"));
  holder->exec("SELECT pg_advisory_unlock(47427, 6100)");

  EXPECT_EQ(mig::provision_client_schema(record(id, " __Novo_Cliente ", "Novo")), "_Novo_Cliente");
  for (const char* table : {"rl_integrador_novo_cliente", "bpa_entidade_config_novo_cliente",
                            "orvalis_360_c1_novo_cliente", "orvalis_360_cr2_integral_novo_cliente"}) {
    EXPECT_TRUE(db::table_exists(table)) << table;
  }
  // The lock is free again afterwards.
  EXPECT_TRUE(holder->exec("SELECT pg_try_advisory_lock(47427, 6100) AS ok").rows.at(0)["ok"].get<bool>());
  holder->exec("SELECT pg_advisory_unlock(47427, 6100)");
  // The administration client gets its core tables only.
  EXPECT_FALSE(db::table_exists("bpa_entidade_config_admin"));
  EXPECT_EQ(mig::provision_client_schema(record(1, "ADMIN", "admin")), "_ADMIN");
  EXPECT_FALSE(db::table_exists("bpa_entidade_config_admin"));
}

TEST_F(Migrations, BasesThatWouldShareTablesLeaveTheLaterClientSkipped) {
  mig::run_schema_migrations();
  const long long other = add_client("outra_cidade", "Outra");
  mig::provision_client_schema(record(other, "outra_cidade", "Outra"));
  const std::string prefix(40, 'a');
  // Letter case folds away (the later client's base sorts first here); long
  // names are cut at the identifier limit.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"exemplo", "EXEMPLO"},
                                                                   {prefix + "x", prefix + "y"}};
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first);
    const long long a = add_client(first, "Primeiro");
    EXPECT_NO_THROW(mig::provision_client_schema(record(a, first, "Primeiro")));
    const long long b = add_client(second, "Segundo");
    EXPECT_EQ(error_of([&] { mig::provision_client_schema(record(b, second, "Segundo")); }),
              mig::BASE_CONFLITANTE);
    own_->exec("DROP TABLE public." + db::client_table_name("orvalis_360_c1", "_outra_cidade"));

    // The run goes on: the other clients are prepared and the version is recorded.
    const auto result = mig::run_schema_migrations();
    EXPECT_TRUE(result["reconciled"].get<bool>());
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM public.quorvel_schema_migrations WHERE version = $1",
                     {db::CURRENT_SCHEMA_VERSION}),
              1);
    EXPECT_TRUE(db::table_exists(db::client_table_name("orvalis_360_c1", "_outra_cidade")));

    // Only the later client is reported, with both clients named.
    const auto report = mig::skipped_clients_report();
    ASSERT_EQ(report.size(), 1u) << report.dump();
    EXPECT_EQ(report[0]["id_cliente"], b);
    EXPECT_EQ(report[0]["base"], second);
    const std::string message = report[0]["mensagem"].get<std::string>();
    EXPECT_EQ(message, std::string(mig::BASE_CONFLITANTE) + " Cliente " + std::to_string(b) + " (Segundo) e Cliente " +
                           std::to_string(a) + " (Primeiro)");

    // Its requests answer the collision; the client that keeps the tables and the others pass.
    const auto session = [&](long long id, const std::string& base) {
      return nlohmann::ordered_json{{"nivel_de_acesso", 2}, {"id_cliente", id}, {"base", base},
                                    {"base_suffix", db::safe_base_suffix(base)}};
    };
    const nlohmann::ordered_json admin = {{"nivel_de_acesso", 1}, {"id_cliente", 1}, {"base", "admin"}};
    EXPECT_EQ(refusal_of([&] { quorvel::routing::_require_context_base(session(b, second)); }),
              std::make_pair(409, std::string(mig::BASE_CONFLITANTE)));
    EXPECT_EQ(refusal_of([&] { quorvel::routing::_require_context_base(admin, second); }),
              std::make_pair(409, std::string(mig::BASE_CONFLITANTE)));
    EXPECT_EQ(quorvel::routing::_require_context_base(session(a, first)), db::safe_base_suffix(first));
    EXPECT_EQ(quorvel::routing::_require_context_base(admin, first), db::safe_base_suffix(first));
    EXPECT_EQ(quorvel::routing::_require_context_base(session(other, "outra_cidade")), "_outra_cidade");
    // Without an id only the skipped client's own suffix matches.
    EXPECT_TRUE(mig::client_skipped(0, second));
    EXPECT_FALSE(mig::client_skipped(0, first));

    // A changed base lifts the refusal at once; the next run provisions it and reports nobody.
    own_->exec("UPDATE public.cd_clientes SET base = 'segunda_cidade' WHERE id_cliente = " + std::to_string(b));
    EXPECT_FALSE(mig::client_skipped(b, "segunda_cidade"));
    EXPECT_EQ(quorvel::routing::_require_context_base(session(b, "segunda_cidade")), "_segunda_cidade");
    mig::run_schema_migrations();
    EXPECT_TRUE(mig::skipped_clients_report().empty());
    EXPECT_TRUE(db::table_exists("orvalis_360_c1_segunda_cidade"));
    own_->exec("DELETE FROM public.cd_clientes WHERE id_cliente IN (" + std::to_string(a) + ", " +
               std::to_string(b) + ")");
  }
  mig::detail::_forget_skipped_clients();
}

// A migration beside a session that holds a table it alters waits for the
// lock instead of failing on the lock timeout, on the connections it borrows
// from the pool and on a request connection taken before the run.
TEST_F(Migrations, MigrationWaitsForAHeldLockAndFinishes) {
  mig::run_schema_migrations();
  ScopedEnv short_timeout("QUORVEL_V2_DB_LOCK_TIMEOUT_MS", "200");
  db::fechar_pool();  // idle connections keep the timeout they were opened with
  for (const bool in_request : {false, true}) {
    SCOPED_TRACE(in_request ? "inside a request scope" : "pooled connections");
    // Outside a migration the short timeout holds.
    auto holder = other_session();
    holder->exec("BEGIN");
    holder->exec("LOCK TABLE public.cd_clientes IN ACCESS EXCLUSIVE MODE");
    EXPECT_NE(error_of([] { db::fetch_all("SELECT id_cliente FROM public.cd_clientes"); }).find("lock timeout"),
              std::string::npos);

    std::string error = "running";
    std::atomic<bool> done{false};
    std::thread run([&] {
      std::unique_ptr<db::RequestConnectionScope> scope;
      if (in_request) {
        scope = std::make_unique<db::RequestConnectionScope>(true);
        db::fetch_one("SELECT 1 AS n");  // the request's connection exists before the run
      }
      error = error_of([] { mig::run_schema_migrations(); });
      done = true;
    });
    // Well past the lock timeout the run is still waiting on the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(done.load());
    EXPECT_GE(holder->exec("SELECT COUNT(*) AS n FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                           " AND datname = current_database()")
                  .rows.at(0)["n"]
                  .get<long long>(),
              1);
    holder->exec("COMMIT");
    run.join();
    EXPECT_EQ(error, "");
  }
  // Connections the run gave back to the pool wait no longer than the setting says.
  db::cursor([](db::Cursor& cur) {
    EXPECT_EQ(cur.execute("SHOW lock_timeout").fetchone()->at("lock_timeout"), "200ms");
  });
}

TEST_F(Migrations, BookingHistoryOnlyTakesNewRows) {
  mig::run_schema_migrations();
  own_->exec("INSERT INTO public.agenda_historico (base, entidade, acao) VALUES ('b', 'vaga', 'criar')");
  for (const std::string op : {"UPDATE", "DELETE", "TRUNCATE"}) {
    const std::string sql = op == "UPDATE"   ? "UPDATE public.agenda_historico SET titulo = 'x'"
                            : op == "DELETE" ? "DELETE FROM public.agenda_historico"
                                             : "TRUNCATE public.agenda_historico";
    const std::string error = error_of([&] { db::execute(sql); });
    EXPECT_NE(error.find("agenda_historico: o historico so recebe registros novos (" + op + " bloqueado)"),
              std::string::npos)
        << op << ": " << error;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM public.agenda_historico"), 1);
  // A second run re-creates the triggers and they still hold.
  mig::run_schema_migrations();
  EXPECT_NE(error_of([] { db::execute("DELETE FROM public.agenda_historico"); }), "");
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM pg_trigger WHERE tgrelid = 'public.agenda_historico'::regclass"
                   " AND NOT tgisinternal"),
            2);
  // Re-running the column additions never doubles their foreign key.
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM pg_constraint WHERE conrelid = 'public.agenda_solicitacao'::regclass"
                   " AND confrelid = 'public.agenda_servico'::regclass"),
            1);
  // The open-request rule: 1 to 50, default 3.
  own_->exec("INSERT INTO public.agenda_regra (base) VALUES ('b')");
  EXPECT_EQ(scalar("SELECT limite_pedidos_abertos::bigint AS n FROM public.agenda_regra"), 3);
  EXPECT_NE(error_of([] { db::execute("UPDATE public.agenda_regra SET limite_pedidos_abertos = 51"); }), "");
}

TEST_F(Migrations, FailingClientStopsTheRunWithoutVersionAndFreesTheLock) {
  const long long id = add_client("-.-", "Quebrado");
  const std::string error = error_of([] { mig::run_schema_migrations(); });
  EXPECT_EQ(error, "Base vazia. Cliente " + std::to_string(id) + " (Quebrado)");
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM public.quorvel_schema_migrations"), 0);
  EXPECT_TRUE(db::table_exists("quorvel_usuario_log"));  // committed before the failure
  EXPECT_FALSE(db::table_exists("agenda_vaga"));         // a later set never ran
  auto other = other_session();
  EXPECT_TRUE(other->exec("SELECT pg_try_advisory_lock(47427, 6100) AS ok").rows.at(0)["ok"].get<bool>());
  other.reset();
  // Mended by the operator, the next run completes.
  own_->exec("UPDATE public.cd_clientes SET base = 'consertado' WHERE id_cliente = " + std::to_string(id));
  EXPECT_TRUE(mig::run_schema_migrations()["changed"].get<bool>());
}

// The owners' tables: every shared table and every per-client family
// (the IBGE outline cache is left out: its owner creates it on first use).
const std::vector<std::string> kSharedTables = {
    "quorvel_schema_migrations", "quorvel_clientes_ignorados", "quorvel_dashboard_summary_cache", "quorvel_cargas_config", "quorvel_usuario_log",
    "quorvel_sessao_usuario", "quorvel_login_lugar",
    "esus_conexao_medicao", "profissionais_ativos_cache", "lt_perfil", "cd_clientes", "cd_usuarios",
    "cd_usuario_clientes", "cd_usuario_page_access", "cd_usuario_equipes", "personalizacao_cliente",
    "orvalis_360_controle", "orvalis_360_geral_cache", "orvalis_360_equipe_enquadramento",
    "orvalis_360_valor_referencia", "orvalis_360_suspensao", "orvalis_360_eapp_excecao_nt12",
    "orvalis_360_groq_config", "tarnel_360_cache", "carga_quorvel_execucoes", "carga_quorvel_clientes",
    "producao_resumo_agregado", "producao_resumo_controle", "producao_resumo_cache",
    "pse_escolas_pactuadas", "vacinacao_campanhas", "publico_captcha_uso", "publico_tentativa", "publico_sessao",
    "pec_assistente_config", "pec_assistente_sessao", "pec_assistente_ativacao", "pec_external_integrations",
    "pec_external_access_log", "agenda_vaga", "agenda_vaga_periodo", "agenda_periodo_servico",
    "agenda_vaga_servico", "agenda_servico", "agenda_link", "agenda_regra", "agenda_cidadao", "agenda_identidade",
    "agenda_solicitacao", "agenda_acesso_log", "agenda_historico", "wpp_runtime_settings", "wpp_runtime_status",
    "wpp_message_queue", "wpp_sent_messages", "wpp_agenda_notified", "wpp_webhook_events", "wpp_sisreg_status",
    "wpp_integrations", "wpp_unit_settings", "wpp_satisfaction_surveys", "wpp_satisfaction_events",
    "wpp_satisfaction_sync_state", "wpp_satisfaction_responses", "wpp_agenda_status_rules",
    "wpp_agenda_unit_rules", "wpp_agenda_professional_rules", "wpp_satisfaction_unit_rules",
    "wpp_satisfaction_professional_rules", "bpai_servicos", "bpai_classificacoes", "bpai_cid10_vinculos",
    "bpai_cid10_vinculos_sem_cliente",
    "pbf_saude_controle", "pbf_saude_dashboard_cache", "pbf_saude_vigencia_cache", "pbf_saude_key_cache_control",
};
const std::vector<std::string> kAdminFamilies = {"rl_integrador", "powerbi_embed", "powerbi_cache"};
const std::vector<std::string> kClientFamilies = {
    "rl_integrador", "powerbi_embed", "powerbi_cache", "bpa_entidade_config", "bpai_proceds",
    "raas_entidade_config", "cd_cad_cidadao_pec", "cd_beneficiario_pec", "cd_acomp_cidadao_esus_pbf",
    "pbf_cidadao_chave", "tb_dados_vinculo_acomp_talvane", "cache_cadastro_acompanhamento", "tarnel_360",
    "tarnel_360_staging", "orvalis_360_c1", "orvalis_360_c2", "orvalis_360_c3", "orvalis_360_linha_cuidado",
    "orvalis_360_bucal", "orvalis_360_bucal_nominal", "orvalis_360_emulti", "orvalis_360_emulti_nominal",
    "orvalis_360_integral_geracoes", "orvalis_360_c2_integral", "orvalis_360_c3_integral",
    "orvalis_360_r2_integral", "orvalis_360_r3_integral", "orvalis_360_p2_integral", "orvalis_360_cr2_integral",
};

TEST_F(Migrations, EveryOwnersTableExistsAfterAMigrationWithTwoClients) {
  add_client("exemplo", "Exemplo");
  add_client("São_José", "São José");
  mig::run_schema_migrations();
  const auto tables = public_tables();

  std::vector<std::string> missing;
  for (const auto& t : kSharedTables) {
    if (!tables.count(t)) missing.push_back(t);
  }
  for (const std::string base : {"exemplo", "São_José"}) {
    const std::string suffix = db::safe_base_suffix(base);
    for (const auto& family : kClientFamilies) {
      const std::string name = db::client_table_name(family, suffix);
      if (!tables.count(name)) missing.push_back(name);
    }
  }
  for (const auto& family : kAdminFamilies) {
    if (!tables.count(family + "_admin")) missing.push_back(family + "_admin");
  }
  std::string listed;
  for (const auto& m : missing) listed += " " + m;
  EXPECT_TRUE(missing.empty()) << "missing:" << listed;

  // The administration client has its core tables only.
  for (const auto& family : kClientFamilies) {
    const bool core = family == "rl_integrador" || family == "powerbi_embed" || family == "powerbi_cache";
    EXPECT_EQ(tables.count(family + "_admin") == 1, core) << family;
  }
}


// A client prepared alone in a database made after another one's migration
// (as a test's fixtures do, one database after another in one process) gets
// the shared tables its steps write to: what the process prepared in the
// first database is not taken for prepared in the second.
TEST_F(Migrations, AClientPreparedAloneInALaterDatabaseGetsItsSharedTables) {
  mig::run_schema_migrations();
  own_ = std::make_unique<OwnDatabase>("qmig");
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                  quorvel::setup::Administrador{"Admin", "", "segredo1", "segredo1"});
  const auto client = record(add_client("exemplo", "Exemplo"), "exemplo", "Exemplo");
  EXPECT_EQ(error_of([&] {
              db::SchemaMigrationScope scope;
              db::detail::_prepare_client_schema(client);
            }),
            "");
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM public.wpp_integrations WHERE name = 'Exemplo'"), 1);
}


// A set written as separate statements keeps what it committed before a
// failure; a set written as one command keeps nothing. The failure is a type
// that already holds the name of one of the set's later tables.
TEST(InlineSets, AFailurePartWayKeepsExactlyWhatTheSetHadCommitted) {
  struct Case {
    std::string set;
    std::function<void()> run;
    std::string blocked;  // the table whose creation fails
    std::vector<std::string> kept, absent;
  };
  const std::vector<Case> cases = {
      {"publico", mig::detail::_prepare_publico_schema, "publico_tentativa",
       {"publico_captcha_uso", "idx_publico_captcha_expira"}, {"publico_tentativa"}},
      {"orvalis", mig::detail::_prepare_orvalis_schema, "orvalis_360_suspensao", {},
       {"orvalis_360_controle", "idx_orvalis_360_controle_lookup", "orvalis_360_geral_cache",
        "orvalis_360_equipe_enquadramento", "orvalis_360_valor_referencia", "idx_orvalis_360_valor_ref_base",
        "orvalis_360_suspensao"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    OwnDatabase own("qinl");
    own.set_schema_version();
    own.exec("CREATE TYPE public." + c.blocked + " AS ENUM ('x')");
    {
      db::SchemaMigrationScope scope;
      EXPECT_NE(error_of(c.run), "");
    }
    auto exists = [](const std::string& name) {
      return scalar("SELECT COUNT(*) AS n FROM pg_class WHERE relnamespace = 'public'::regnamespace AND relname = $1",
                    {name}) == 1;
    };
    for (const auto& name : c.kept) EXPECT_TRUE(exists(name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(exists(name)) << name;
  }
}

}  // namespace
