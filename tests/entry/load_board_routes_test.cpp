// The load tracking board's routes over HTTP: only the global administrator
// reads the board or acts; levels 2 and 3 and a cross-site post are
// refused with the route's answer; the period route stores the normalised
// period and writes one audit record; a dispatch with the load service
// unreachable passes its 503 through; a dispatch to every client sums the
// answers up with the run of the first accepted client, and one whose page
// size or timeout is no number is refused before any client is asked.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "auth/session_context.hpp"
#include "loads/runners/client_loaders.hpp"
#include "loads/tracking/board_routes.hpp"
#include "loads/tracking/schema.hpp"
#include "loads/tracking/stale.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "platform/session_cookie.hpp"
#include "settings/store.hpp"
#include "support/loopback_fake.hpp"
#include "support/pg_test.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/app.hpp"

namespace quorvel::testing {
namespace {

class LoadBoardRoutes : public WebDatabase {
protected:
  void SetUp() override {
    register_subsystems();
    web::BuildOptions options;
    options.setup_required = [] { return false; };
    app_ = web::build_app(options);
  }
  // What a test adds goes with it (the suite's database is shared): the
  // clients' connection tables, the tables a truncation read, the load runs,
  // the board's audit records, the period saved and the production store.
  void TearDown() override {
    loads::set_producao_store(nullptr);
    db::execute("DROP TABLE IF EXISTS public.rl_integrador_cidadea, public.rl_integrador_cidadeb, "
                "public.tarnel_360_cidadeb, public.orvalis_360_c2_cidadea, public.orvalis_360_linha_cuidado_cidadea, "
                "public.cd_beneficiario_pec_cidadea");
    db::execute("DELETE FROM public.quorvel_usuario_log WHERE acao LIKE 'carga%'");
    db::execute("DO $$ BEGIN IF to_regclass('public.carga_quorvel_execucoes') IS NOT NULL THEN "
                "DELETE FROM public.carga_quorvel_clientes; DELETE FROM public.carga_quorvel_execucoes; END IF; END $$");
    const std::string config = std::string("public.") + settings::CONFIG_TABLE;
    db::execute("DO $$ BEGIN IF to_regclass('" + config + "') IS NOT NULL THEN DELETE FROM " + config +
                " WHERE config_key IN ('" + settings::CURRENT_QUAD_KEY + "', '" + settings::CURRENT_VIGENCIA_KEY +
                "'); END IF; END $$");
    settings::detail::_clear_config_cache();
  }
  std::string sign_in(WebClient& c, const std::string& user, const std::string& senha, const std::string& alias) {
    login(c, user, senha, alias);
    EXPECT_TRUE(c.session.has_value()) << user;
    (void)c.get("/painel/quorvel_cargas/index");
    auto s = session_cookie::decode(*c.session, "segredo-de-teste-da-sessao", 1L << 30, std::time(nullptr));
    return s && s->contains("token") ? (*s)["token"].get<std::string>() : "";
  }
  Answer post(WebClient& c, const std::string& path, const json& body, const std::string& token,
              std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.push_back({"content-type", "application/json"});
    extra.push_back({"x-csrf-token", token});
    extra.push_back({"host", "painel.local"});
    return c.send("POST", path, extra, body.dump());
  }
  // The client's connection table with an active "e-SUS APS" row alone.
  static void esus_connection(const std::string& base) {
    db::execute("CREATE TABLE IF NOT EXISTS public.rl_integrador_" + base + " (descricao TEXT, active BOOLEAN)");
    db::execute("DELETE FROM public.rl_integrador_" + base);
    db::execute("INSERT INTO public.rl_integrador_" + base + " VALUES ('e-SUS APS', TRUE)");
  }
  std::shared_ptr<http::Application> app_;
  WebInstall install_;
};

TEST_F(LoadBoardRoutes, OnlyTheGlobalAdministratorReadsOrActs) {
  struct Who {
    const char *login, *senha, *alias;
  } others[] = {{"usuario", "usuario1", "cidadea"}, {"gestor", "gestor1", "cidadea"}};
  for (const auto& who : others) {
    WebClient c(app_);
    const std::string token = sign_in(c, who.login, who.senha, who.alias);
    const Answer index = c.get("/painel/quorvel_cargas/index");
    EXPECT_EQ(index.status, 403) << who.login;
    EXPECT_EQ(index.json_body()["message"], "Acesso não autorizado.") << who.login;
    EXPECT_NE(index.header("Cache-Control"), "no-store, no-cache, must-revalidate") << who.login;
    const Answer config = post(c, "/painel/quorvel_cargas/config", {{"key", "current_quad"}, {"value", "Q1.2026"}}, token);
    EXPECT_EQ(config.status, 403) << who.login;
    EXPECT_EQ(config.json_body()["message"], "Acesso não autorizado.") << who.login;
    const Answer manual = post(c, "/painel/quorvel_cargas/manual", {{"task", "producao"}, {"base", "Todos"}}, token);
    EXPECT_EQ(manual.status, 403) << who.login;
    EXPECT_EQ(manual.json_body()["message"], "Acesso nao autorizado.") << who.login;
  }

  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  const Answer index = admin.get("/painel/quorvel_cargas/index");
  ASSERT_EQ(index.status, 200) << index.body;
  EXPECT_EQ(index.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  const json board = index.json_body();
  EXPECT_EQ(board["status"], true);
  EXPECT_EQ(board["client_count"], 0);
  EXPECT_TRUE(board["load_error"].is_null());
  EXPECT_NE(board["task_cards_html"].get<std::string>().find("Lota&ccedil;&otilde;es ativas"), std::string::npos);

  // a cross-site post and one without the session token change nothing
  const Answer foreign = post(admin, "/painel/quorvel_cargas/config", {{"key", "current_quad"}, {"value", "q2.2026 "}},
                              token, {{"origin", "http://127.0.0.2:9"}});
  EXPECT_EQ(foreign.status, 403);
  const Answer tokenless =
      post(admin, "/painel/quorvel_cargas/config", {{"key", "current_quad"}, {"value", "q2.2026 "}}, "x");
  EXPECT_EQ(tokenless.status, 403);
  EXPECT_TRUE(audit_rows("carga_periodo").empty());

  const Answer saved = post(admin, "/painel/quorvel_cargas/config", {{"key", "current_quad"}, {"value", " q2.2026 "}}, token);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json_body()["value"], "Q2.2026");
  EXPECT_EQ(saved.json_body()["message"], "Quadrimestre atual salvo.");
  EXPECT_EQ(audit_rows("carga_periodo").size(), 1u);
  struct Bad {
    json body;
    const char* message;
  } bad[] = {{{{"key", "current_quad"}, {"value", "Q4.2026"}}, "Quadrimestre invalido."},
             {{{"key", "current_vigencia"}, {"value", "000000"}}, "Vigência inválida."},
             {{{"key", "CURRENT_QUAD"}, {"value", "Q1.2026"}}, "Configuração inválida."}};
  for (const auto& b : bad) {
    const Answer a = post(admin, "/painel/quorvel_cargas/config", b.body, token);
    EXPECT_EQ(a.status, 400) << b.message;
    EXPECT_EQ(a.json_body()["message"], b.message);
  }

  // the load service unreachable: the single-client dispatch passes the 503 through, naming the port it is asked on
  ScopedEnv url("ORVALIS_CARGA_API_URL", "http://127.0.0.1:9/orvalis360/carga-agendada");
  db::execute("CREATE TABLE IF NOT EXISTS public.rl_integrador_cidadea (descricao TEXT, active BOOLEAN)");
  db::execute("INSERT INTO public.rl_integrador_cidadea VALUES ('e-SUS APS', TRUE)");
  const Answer down = post(admin, "/painel/quorvel_cargas/manual", {{"task", "producao"}, {"base", "cidadea"}}, token);
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(down.json_body()["message"], "Serviço de cargas indisponível. Verifique o serviço local na porta 9.");
  const Answer invalid = post(admin, "/painel/quorvel_cargas/manual", {{"task", "outra"}}, token);
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.json_body()["message"], "Carga inválida para disparo manual.");
  EXPECT_EQ(audit_rows("carga_manual").size(), 1u);  // the refused task is no dispatch
  {
    ScopedEnv none("ORVALIS_CARGA_API_URL", "127.0.0.1:8201");
    const Answer unset = post(admin, "/painel/quorvel_cargas/manual", {{"task", "producao"}, {"base", "cidadea"}}, token);
    EXPECT_EQ(unset.status, 503);
    EXPECT_EQ(unset.json_body()["message"], "Serviço de cargas não configurado.");
  }
}

// Records the years it was asked to reset.
struct ResetStore : loads::ProducaoStore {
  std::vector<std::string> resets;
  void ensure_tables() override {}
  db::Row esus_config(const std::string&) override { return json{{"active", true}}; }
  std::unique_ptr<loads::ProducaoSession> open_session(const db::Row&, const std::string&) override { return nullptr; }
  void control_error(const std::string&, long long, const std::string&, const std::string&) override {}
  void reset_year(const std::string& base, long long year) override { resets.push_back(base + " " + std::to_string(year)); }
};

TEST_F(LoadBoardRoutes, TruncationLeavesAClientWhoseLoadRunsAlone) {
  for (const char* base : {"cidadea", "cidadeb"}) esus_connection(base);
  auto store = std::make_shared<ResetStore>();
  loads::set_producao_store(store);
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");

  auto running = loads::ClientLoadLock::try_take(loads::PRODUCAO_LOAD_LOCK_NAMESPACE, "_cidadea");  // a load of Cidade A
  ASSERT_TRUE(running);
  const Answer a = post(admin, "/painel/quorvel_cargas/truncate", {{"task", "PRODUCAO "}, {"base", "Todos"}, {"year", "2O25"}}, token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["message"], "Truncagem de produção concluída para 1 cliente(s).");
  EXPECT_EQ(a.json_body()["errors"],
            json::array({"Cidade A: Carga em andamento para este cliente; tente novamente ao término."}));
  EXPECT_EQ(store->resets, (std::vector<std::string>{"_cidadeb 225"}));
  running.reset();
  EXPECT_EQ(post(admin, "/painel/quorvel_cargas/truncate", {{"task", "producao"}, {"base", "cidadea"}, {"year", "2025"}}, token)
                .status,
            200);
  EXPECT_EQ(store->resets.back(), "_cidadea 2025");

  // the indicator pages of Cidade B hold their lock: its rows stay
  db::execute("CREATE TABLE IF NOT EXISTS public.tarnel_360_cidadeb (quadrimestre TEXT)");
  db::execute("INSERT INTO public.tarnel_360_cidadeb VALUES ('Q1.2026'), ('Q1.2026'), ('Q3.2025')");
  auto page = db::connect();
  page->exec("SELECT pg_advisory_lock(47430, $1::int)", {digest::crc32_signed("cidadeb")});
  page->commit();
  const Answer busy = post(admin, "/painel/quorvel_cargas/truncate", {{"task", "tarnel_360"}, {"base", "cidadeb"}, {"quad", "Q1.2026"}}, token);
  EXPECT_EQ(busy.status, 500) << busy.body;
  page->exec("SELECT pg_advisory_unlock_all()");
  page->commit();
  const Answer done = post(admin, "/painel/quorvel_cargas/truncate", {{"task", "tarnel_360"}, {"base", "cidadeb"}, {"quad", "Q1.2026"}}, token);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json_body()["deleted"], 2);
  EXPECT_EQ(audit_rows("carga_truncar").size(), 4u);
  EXPECT_EQ(post(admin, "/painel/quorvel_cargas/truncate", {{"task", "lotacoes_ativas"}}, token).json_body()["message"],
            "Carga invalida para truncar.");
  loads::set_producao_store(nullptr);
}

// A dispatch to every client: one request per eligible client, the first one
// clearing the earlier log; a refusal becomes an error line and the summary
// carries the run of the first accepted client and the load's period.
TEST_F(LoadBoardRoutes, IndicatorDispatchToEveryClientSumsTheAnswersUp) {
  for (const char* base : {"cidadea", "cidadeb"}) esus_connection(base);
  std::mutex seen_lock;
  std::vector<json> seen;
  auto fake = start_loopback_fake(
      [&](http::Request& req) {
        const json body = *quorvel::json::parse_bounded(req.body);
        std::lock_guard<std::mutex> guard(seen_lock);
        seen.push_back(body);
        if (body["base"] == "_cidadea") return json_answer({200, R"({"status": true, "id_execucao": 41})"});
        return json_answer({409, R"({"status": false, "message": "Carga em andamento."})"});
      },
      2);
  const std::string address = loopback_base(*fake) + "/orvalis360/carga-agendada";
  ScopedEnv url("ORVALIS_CARGA_API_URL", address.c_str());
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  const Answer a = post(admin, "/painel/quorvel_cargas/manual",
                        {{"task", " TARNEL_360"}, {"base", "todos"}, {"quad", "q1.2026"}, {"report", "all"}}, token);
  ASSERT_EQ(a.status, 200) << a.body;
  const json out = a.json_body();
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "task", "base", "quad", "report", "id_execucao",
                                            "started", "errors", "skipped"}));
  EXPECT_EQ(out["message"], "Carga enfileirada no serviço dedicado para 1 cliente(s).");
  EXPECT_EQ(out["task"], "tarnel_360");
  EXPECT_EQ(out["quad"], "Q1.2026");
  EXPECT_EQ(out["report"], "fiscal");
  EXPECT_EQ(out["id_execucao"], 41);
  EXPECT_EQ(out["started"], json::parse(R"([{"base": "_cidadea", "nome": "Cidade A", "id_execucao": 41}])"));
  EXPECT_EQ(out["errors"], json::array({"Cidade B: Carga em andamento."}));
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["action"], "gerar_indicador");
    EXPECT_EQ(seen[0]["clear_previous_quorvel_log"], true);
    EXPECT_EQ(seen[1]["clear_previous_quorvel_log"], false);
    EXPECT_EQ(seen[1]["report"], "fiscal");
    seen.clear();
  }
  // a page size or timeout that is no whole number is refused before any client is asked
  const struct {
    json values;
    const char* message;
  } refused[] = {{{{"limit", "x"}}, "Limite inválido: informe o número de linhas por página."},
                 {{{"limit", "10 linhas"}, {"timeout", 60}}, "Limite inválido: informe o número de linhas por página."},
                 {{{"limit", "1.5"}}, "Limite inválido: informe o número de linhas por página."},
                 {{{"limit", 1.9}}, "Limite inválido: informe o número de linhas por página."},
                 {{{"limit", true}}, "Limite inválido: informe o número de linhas por página."},
                 {{{"timeout", 90.5}}, "Tempo limite inválido: informe o número de segundos."},
                 {{{"timeout", "meia hora"}}, "Tempo limite inválido: informe o número de segundos."}};
  for (const auto& r : refused) {
    json body = {{"task", "orvalis360"}, {"base", "todos"}, {"quad", "q1.2026"}, {"report", "all"}};
    body.update(r.values);
    const Answer no = post(admin, "/painel/quorvel_cargas/manual", body, token);
    EXPECT_EQ(no.status, 400) << no.body;
    EXPECT_EQ(no.json_body(), (json{{"status", false}, {"message", r.message}})) << r.values.dump();
  }
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    EXPECT_TRUE(seen.empty());
  }

  // a production year of 0 is no year: the current one is loaded
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long long this_year = local.tm_year + 1900;
  const Answer p = post(admin, "/painel/quorvel_cargas/manual", {{"task", "producao"}, {"base", "Todos"}, {"year", 0}}, token);
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.json_body()["year"], this_year);
  EXPECT_EQ(p.json_body()["message"], "Carga de produção enfileirada no serviço dedicado para 1 cliente(s).");
  std::lock_guard<std::mutex> guard(seen_lock);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["year"], this_year);
  EXPECT_EQ(seen[0]["limit"], 5000);
}

// A run that went silent (its load service killed mid-load, three hours
// ago) is closed by the board's manual start before anything is checked or
// asked: the load service that takes the dispatch finds it closed already,
// with its client row, and the load is not refused as one in progress.
TEST_F(LoadBoardRoutes, AManualStartClosesASilentRunBeforeTheLoadServiceIsAsked) {
  esus_connection("cidadea");
  {
    db::SchemaMigrationScope scope;
    loads::_ensure_quorvel_tables();
  }
  db::execute("INSERT INTO public.carga_quorvel_execucoes (id_execucao, tarefa, periodo, status, started_at, updated_at, "
              "pid, message) VALUES (900, 'orvalis360', 'Q2.2025', 'running', now() - interval '3 hours', "
              "now() - interval '3 hours', 1, 'Disparo manual iniciado para o cliente _cidadea')");
  db::execute("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, started_at, "
              "updated_at) VALUES (900, 'orvalis360', '_cidadea', 'Cidade A', 'running', now() - interval '3 hours', "
              "now() - interval '3 hours')");
  const auto silent = [] {
    std::string out;
    for (const char* table : {"carga_quorvel_execucoes", "carga_quorvel_clientes"})
      out += db::fetch_one(std::string("SELECT status || ' ' || COALESCE(message, '') AS s FROM public.") + table +
                           " WHERE id_execucao = 900")
                 ->at("s")
                 .get<std::string>() +
             "|";
    return out;
  };
  std::mutex seen_lock;
  std::string seen;
  // a load service that refuses while it reads the run as running
  auto fake = start_loopback_fake(
      [&](http::Request&) {
        const std::string now = silent();
        std::lock_guard<std::mutex> guard(seen_lock);
        seen = now;
        if (now.rfind("running", 0) == 0)
          return json_answer({409, R"({"status": false, "message": "Ja existe uma geracao em andamento para este )"
                                   R"(cliente e quadrimestre."})"});
        return json_answer({200, R"({"status": true, "id_execucao": 901})"});
      },
      1);
  const std::string address = loopback_base(*fake) + "/orvalis360/carga-agendada";
  ScopedEnv url("ORVALIS_CARGA_API_URL", address.c_str());
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  const Answer a = post(admin, "/painel/quorvel_cargas/manual",
                        {{"task", "orvalis360"}, {"base", "cidadea"}, {"quad", "Q2.2025"}, {"report", "cad_acomp"}}, token);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["id_execucao"], 901) << a.body;
  const std::string closed = std::string("error ") + loads::STALE_CLOSING_MESSAGE + "|";
  std::lock_guard<std::mutex> guard(seen_lock);
  EXPECT_EQ(seen, closed + closed);
}

// The board's dispatch of one client asks the load service to clear the
// task's earlier finished runs of the client before it records the new one;
// a caller that keeps them (the demonstration's own loads) asks every task
// without the clearing, so that a run that ended before it (a night round's
// failure) stays in the log.
TEST_F(LoadBoardRoutes, ADispatchThatKeepsTheLogAsksEveryTaskWithoutClearing) {
  esus_connection("cidadea");
  std::mutex seen_lock;
  std::vector<json> seen;
  auto fake = start_loopback_fake(
      [&](http::Request& req) {
        std::lock_guard<std::mutex> guard(seen_lock);
        seen.push_back(*quorvel::json::parse_bounded(req.body));
        return json_answer({200, R"({"status": true, "id_execucao": 7})"});
      },
      1);
  const std::string address = loopback_base(*fake) + "/orvalis360/carga-agendada";
  ScopedEnv url("ORVALIS_CARGA_API_URL", address.c_str());
  const auto row = db::fetch_one("SELECT login, id_perfil FROM public.cd_usuarios WHERE login = 'admin'");
  ASSERT_TRUE(row);
  json payload{{"login", "admin"}, {"id_perfil", (*row)["id_perfil"]}, {"alias", "admin"}};
  const auto admin = auth::load_profile_context(payload);
  ASSERT_TRUE(admin);
  const json tasks[] = {
      {{"task", "orvalis360"}, {"base", "cidadea"}, {"quad", "Q1.2026"}, {"report", "all"}},
      {{"task", "tarnel_360"}, {"base", "cidadea"}, {"quad", "Q1.2026"}},
      {{"task", "lotacoes_ativas"}, {"base", "cidadea"}},
      {{"task", "producao"}, {"base", "cidadea"}, {"year", 2026}},
  };
  for (const json& values : tasks) {
    for (const auto log : {loads::ManualLog::clear_earlier, loads::ManualLog::keep_earlier}) {
      {
        std::lock_guard<std::mutex> guard(seen_lock);
        seen.clear();
      }
      const http::Response answer = loads::start_manual_load(*admin, values, "", log);
      ASSERT_EQ(answer.status, 200) << values.dump() << " " << answer.body;
      std::lock_guard<std::mutex> guard(seen_lock);
      ASSERT_EQ(seen.size(), 1u) << values.dump();
      EXPECT_EQ(seen[0]["clear_previous_quorvel_log"], log == loads::ManualLog::clear_earlier) << values.dump();
    }
  }
}

// An indicator choice truncates the reports it stands for (the manual
// generation's selection): C2 takes its integral, R2 and R2 integral along;
// other quadrimestres and other reports stay.
TEST_F(LoadBoardRoutes, TruncatingAnIndicatorRemovesTheReportsItsChoiceStandsFor) {
  esus_connection("cidadea");
  db::execute("CREATE TABLE public.orvalis_360_c2_cidadea (quadrimestre TEXT)");
  db::execute("INSERT INTO public.orvalis_360_c2_cidadea VALUES ('Q1.2026'), ('Q1.2026'), ('Q3.2025')");
  db::execute("CREATE TABLE public.orvalis_360_linha_cuidado_cidadea (quadrimestre TEXT, report TEXT)");
  db::execute("INSERT INTO public.orvalis_360_linha_cuidado_cidadea VALUES ('Q1.2026', 'r2_cuidado_infantil'), "
              "('Q1.2026', 'c4_diabetes'), ('Q3.2025', 'r2_cuidado_infantil')");
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  const Answer a = post(admin, "/painel/quorvel_cargas/truncate",
                        {{"task", "orvalis360"}, {"base", "cidadea"}, {"quad", "Q1.2026"}, {"report", "c2_cuidado_infantil"}},
                        token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["deleted"], 3) << a.body;
  EXPECT_EQ(a.json_body()["errors"], json::array());
  EXPECT_EQ(db::fetch_all("SELECT quadrimestre FROM public.orvalis_360_c2_cidadea").size(), 1u);
  EXPECT_EQ(db::fetch_all("SELECT quadrimestre || ' ' || report AS k FROM public.orvalis_360_linha_cuidado_cidadea "
                          "ORDER BY 1"),
            (db::Rows{{{"k", "Q1.2026 c4_diabetes"}}, {{"k", "Q3.2025 r2_cuidado_infantil"}}}));
  // A choice that names no report is refused once with its own text, and
  // nothing of any client goes.
  for (const char* wrong : {"c9_inexistente", "geral"}) {
    const Answer refused = post(
        admin, "/painel/quorvel_cargas/truncate",
        {{"task", "orvalis360"}, {"base", "Todos"}, {"quad", "Q1.2026"}, {"report", wrong}}, token);
    EXPECT_EQ(refused.status, 400) << wrong << ": " << refused.body;
    EXPECT_EQ(refused.json_body(), (json{{"status", false}, {"message", "Indicador invalido para disparo manual."}}))
        << wrong;
  }
  EXPECT_EQ(db::fetch_all("SELECT quadrimestre FROM public.orvalis_360_c2_cidadea").size(), 1u);
  db::execute("DROP TABLE public.orvalis_360_c2_cidadea, public.orvalis_360_linha_cuidado_cidadea");
}

// A PBF truncation says how many rows of the period went, and says so when
// the period held none.
TEST_F(LoadBoardRoutes, APbfTruncationSaysWhatItRemoved) {
  esus_connection("cidadea");
  db::execute("CREATE TABLE public.cd_beneficiario_pec_cidadea (cd_vigencia TEXT)");
  db::execute("INSERT INTO public.cd_beneficiario_pec_cidadea VALUES ('202601'), ('202601'), ('202502')");
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  const json ask = {{"task", "pbf_saude"}, {"base", "cidadea"}, {"vigencia", "2026-01"}};
  const Answer first = post(admin, "/painel/quorvel_cargas/truncate", ask, token);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json_body()["message"], "Truncagem PBF concluída para 1 cliente(s). 2 registro(s) removido(s).");
  const Answer again = post(admin, "/painel/quorvel_cargas/truncate", ask, token);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json_body()["message"],
            "Truncagem PBF concluída para 1 cliente(s). Nenhum registro PBF da vigência 202601 havia para remover.");
  EXPECT_EQ(db::fetch_all("SELECT cd_vigencia FROM public.cd_beneficiario_pec_cidadea"),
            (db::Rows{{{"cd_vigencia", "202502"}}}));
  db::execute("DROP TABLE public.cd_beneficiario_pec_cidadea");
}

}  // namespace
}  // namespace quorvel::testing
