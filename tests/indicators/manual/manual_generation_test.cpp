// Manual generations of a synthetic client through the real engine served on
// loopback: the tracking trail, the team profiles frozen by a full load and
// given up when it fails, and the intake's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "db/db.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/integral/schema.hpp"
#include "indicators/manual/hooks.hpp"
#include "indicators/manual/request.hpp"
#include "indicators/manual/worker.hpp"
#include "platform/http_server.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

struct Entry {
  std::string report, status, message;
};

// Tracking hooks that keep every write; `on_report` sees each report write.
struct Trail {
  // Held around the pushes to the three lists and in last(). on_report runs before it is taken, so
  // a callback may call last() without locking itself out.
  std::mutex m;
  std::vector<Entry> reports;
  std::vector<std::pair<std::string, std::string>> finishes;  // (status, message) of the client
  std::vector<std::pair<std::string, std::string>> runs;      // (status, message) of the run
  // Empty unless a test sets it, which is why the client_report hook tests it before the call.
  std::function<void(const Entry&)> on_report;
  bool lock_given = true;
  std::vector<std::function<void()>> held_jobs;

  // The hooks capture this object, so a Trail has to stay alive and in place as long as they are
  // installed. The destructor puts an empty set in their place.
  void install() {
    o::ManualLoadHooks h;
    // The run gets the fixed id 7, the same as run_of() gives and as the intake test expects back
    // in id_execucao.
    h.start_execution = [](const std::string&, bool, const std::string&, const std::string&) { return o::RunId(7); };
    h.finish_execution = [this](const o::RunId&, const std::string& s, const std::string& msg) {
      std::lock_guard<std::mutex> l(m);
      runs.emplace_back(s, msg);
    };
    h.client_start = [](const o::RunId&, const std::string&, const std::string&, const std::string&,
                        const std::string&) {};
    h.client_report = [this](const o::RunId&, const std::string&, const std::string&, const std::string&,
                             const std::string& report, const std::string& status, const std::string& msg) {
      Entry e{report, status, msg};
      // The callback runs on the thread that reports, before the entry is stored, so the load
      // waits for it. A test can thus read the database exactly as it stands at that step.
      if (on_report) on_report(e);
      std::lock_guard<std::mutex> l(m);
      reports.push_back(e);
    };
    h.client_finish = [this](const o::RunId&, const std::string&, const std::string&, const std::string&,
                             const std::string& s, const std::string& msg) {
      std::lock_guard<std::mutex> l(m);
      finishes.emplace_back(s, msg);
    };
    // Returns false and drops the job, so the load of an accepted request is not run through this
    // hook. Tests that want a load call run_manual_indicator_generation themselves.
    h.with_execution_lock = [this](long long, const std::function<void()>&) { return false; };
    o::install_manual_load_hooks(h);
  }
  ~Trail() { o::install_manual_load_hooks({}); }
  // The last write of a report.
  Entry last(const std::string& report) {
    // A report is written several times, running first and its outcome last, so the search goes
    // from the end. A report never written gives a blank Entry, whose empty status fails the
    // comparison with a readable message.
    std::lock_guard<std::mutex> l(m);
    for (auto it = reports.rbegin(); it != reports.rend(); ++it)
      if (it->report == report) return *it;
    return {};
  }
};

// Fixture with a client database, a synthetic municipality and the engine's own HTTP server in
// this process. Only the two cad_acomp tables exist after SetUp, and that decides the outcome of a
// full load: it stops at a later report unless the test first calls create_report_tables().
// run_of() builds a run that posts to the server, trail records what the run reports, and
// snapshot() reads the profile state it leaves in the database.
class ManualWorld : public ::testing::Test {
protected:
  void SetUp() override {
    {
      // The inner block ends the schema scope and the connection once the tables are committed,
      // before the data is generated and the server starts.
      quorvel::db::SchemaMigrationScope scope;
      auto c = quorvel::db::connect();
      quorvel::db::Cursor cur(*c);
      const std::string sfx = quorvel::db::safe_base_suffix(world.base);
      o::ensure_cad_acomp_main_table(cur, sfx);
      o::ensure_cad_acomp_cache_table(cur, sfx);
      c->commit();
    }
    // Rows already in cd_clientes take the default TRUE when the column is added, so the client
    // under test counts as active. The refusal test adds an inactive one of its own.
    world.own_exec("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS ativo BOOLEAN DEFAULT TRUE, "
                   "ADD COLUMN IF NOT EXISTS equipes_perfil JSONB");
    t::SyntheticOptions options;
    options.end_date = "2025-08-31";  // the figures below are of this history
    options.pessoas = 300;
    options.create_schema = false;
    t::generate_synthetic_municipality(world.pec.name(), options);
    std::shared_ptr<quorvel::http::Application> app(world.app("scheduler"));
    quorvel::http::ServeOptions so;
    so.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel test runs don't collide. The real
    // number is known only after start(), and run_of() asks the server for it.
    so.port = 0;
    so.access_log = false;
    server = std::make_unique<quorvel::http::Server>(app, so);
    server->start();
    trail.install();
  }
  // Stopped here, before the members are destroyed, so that no request is still being served while
  // trail and world are taken down.
  void TearDown() override { server->stop(); }

  // Needs the started server, since the address carries its port. The quad given here is the one
  // snapshot() filters by, so a change to either has to be made in both.
  o::ManualRun run_of(std::vector<std::string> reports) {
    o::ManualRun run;
    run.run_id = 7;
    run.base = world.base;
    run.client_name = "Municipio de teste";
    run.population = 20000;
    run.quad = "Q2.2025";
    run.reports = std::move(reports);
    run.timeout = 120;
    run.sleep_seconds = 0;
    run.api_url = "http://127.0.0.1:" + std::to_string(server->port()) + "/orvalis360/carga-agendada";
    return run;
  }
  // Every report table of the client, as the provisioning of a client creates them.
  void create_report_tables() {
    // The cad_acomp tables are missing from this list because SetUp has made them. All the others
    // are committed together at the end, and a test has to call this before it starts the
    // generation that needs them.
    quorvel::db::SchemaMigrationScope scope;
    auto c = quorvel::db::connect();
    quorvel::db::Cursor cur(*c);
    const std::string sfx = quorvel::db::safe_base_suffix(world.base);
    o::ensure_orvalis_c1_table(cur, sfx);
    o::ensure_orvalis_c2_table(cur, sfx);
    o::ensure_orvalis_c3_table(cur, sfx);
    o::ensure_orvalis_linha_cuidado_table(cur, sfx);
    o::ensure_orvalis_bucal_tables(cur, sfx);
    o::ensure_orvalis_emulti_tables(cur, sfx);
    o::ensure_integral_tables(cur, sfx);
    c->commit();
  }
  // Reads the state of the equipes_perfil control row, where a load keeps the team profiles. No
  // row, or an empty state, gives a null JSON value, so callers check for null or for an object
  // before they look at keys.
  ordered_json snapshot() {
    const std::string s = world.own_scalar(
        "SELECT state::TEXT FROM public.orvalis_360_controle WHERE base = '" + world.base +
        "' AND painel = 'orvalis_360' AND report = 'equipes_perfil' AND quadrimestre = 'Q2.2025'");
    return s.empty() ? ordered_json() : ordered_json::parse(s);
  }

  // Members are built in this order and destroyed in reverse. The environment setting is thus in
  // force before world is built and lasts until world is gone, and trail clears its hooks before
  // the server and the database go.
  t::ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  t::EngineWorld world;
  std::unique_ptr<quorvel::http::Server> server;
  Trail trail;
};

}  // namespace

// A run of cad_acomp alone must finish that report, leave the overall dashboard as it was, and
// close both the client and the run with success.
TEST_F(ManualWorld, PartialGenerationLoadsTheReportAndKeepsTheOverallDashboard) {
  ASSERT_TRUE(o::run_manual_indicator_generation(run_of({"cad_acomp"})));
  EXPECT_EQ(world.own_scalar("SELECT status FROM public.orvalis_360_controle WHERE report = 'cad_acomp'"), "success");
  // Written in order: start, one progress line per page, the summary, the end.
  std::vector<Entry> cad;
  for (const auto& e : trail.reports)
    if (e.report == "cad_acomp") cad.push_back(e);
  // Four entries are the least the checks below need: start, page 1, summary and end. ASSERT stops
  // the test here, since cad[1] and cad[cad.size() - 2] would otherwise read past a shorter list.
  ASSERT_GE(cad.size(), 4u);
  const std::string label = o::manual_report_label("cad_acomp");
  EXPECT_EQ(cad.front().message, label + " em execucao.");
  // rfind with position 0 is a test for a prefix. The rest of the line depends on the rows loaded,
  // so only its fixed start is compared, and the whole message is printed on failure.
  EXPECT_EQ(cad[1].message.rfind(label + " em execucao: pagina 1, ", 0), 0u) << cad[1].message;
  EXPECT_EQ(cad[cad.size() - 2].message, "Gerando resumo local de " + label + ".");
  EXPECT_EQ(cad.back().status, "success");
  EXPECT_EQ(cad.back().message, label + " processado.");
  // The overall entry still gets a final write although nothing was built for it, so it ends as
  // skipped with its reason.
  EXPECT_EQ(trail.last("geral").status, "skipped");
  EXPECT_EQ(trail.last("geral").message, "Dashboard geral preservado: disparo parcial de indicadores.");
  ASSERT_EQ(trail.finishes.size(), 1u);
  // The client and the run are closed with different texts: the client's names the quadrimestre,
  // the run's does not.
  EXPECT_EQ(trail.finishes[0], std::make_pair(std::string("success"), label + " processado para Q2.2025."));
  EXPECT_EQ(trail.runs[0], std::make_pair(std::string("success"), "Disparo manual finalizado: " + label + "."));
  // A partial generation never freezes team profiles.
  EXPECT_TRUE(snapshot().is_null() || !snapshot().contains("em_carga"));
}

// The later report tables are left out on purpose: cad_acomp succeeds and freezes the profiles,
// then a later report fails. The test checks the state in the middle of the load, the chain of
// outcomes and the clean-up after the failure.
TEST_F(ManualWorld, FullLoadFreezesTheProfilesAndAFailureGivesThemUp) {
  ordered_json frozen;
  trail.on_report = [&](const Entry& e) {
    // c1_mais_acesso reports running only once cad_acomp is done, so this is the state its load
    // left. Running is written more than once, and the null check keeps the first snapshot that
    // held anything.
    if (e.report == "c1_mais_acesso" && e.status == "running" && frozen.is_null()) frozen = snapshot();
  };
  EXPECT_FALSE(o::run_manual_indicator_generation(run_of(o::MANUAL_ORVALIS_REPORTS())));
  // While the load ran, the first page of cad_acomp had frozen every active
  // team of the municipality (not those of the neighbouring unit) under the load's id.
  ASSERT_TRUE(frozen.is_object()) << frozen.dump();
  ASSERT_TRUE(frozen["em_carga"].is_object());
  // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(frozen["generation_id"].get<std::string>().size(), 36u);
  // The expected count comes from the source database, not from a constant, so it follows the
  // generated data. It counts distinct INE codes of active teams, drops null and blank codes, and
  // keeps to one IBGE code. pec_scalar returns text, hence the to_string on the other side.
  EXPECT_EQ(std::to_string(frozen["equipes_em_carga"].size()),
            world.pec_scalar("SELECT COUNT(DISTINCT e.nu_ine) FROM tb_equipe e JOIN tb_unidade_saude u ON "
                             "u.co_seq_unidade_saude = e.co_unidade_saude JOIN tb_localidade l ON l.co_localidade = "
                             "u.co_localidade_endereco WHERE e.st_ativo = 1 AND NULLIF(BTRIM(e.nu_ine), '') IS NOT "
                             "NULL AND l.co_ibge = '3550308'"));
  EXPECT_EQ(frozen["resumos_em_carga"].size(), 1u);  // the cad_acomp summary, held back
  // Some report after cad_acomp failed: the ones after it are skipped and nothing is published.
  std::string failed;
  // Walks the reports in load order with failed as its only state. While it is empty a report must
  // have succeeded or be the one that failed; after that, each must be skipped and name that first
  // failure. If the third report failed, the first two would be success, the third error, and the
  // fourth onwards skipped because of the third.
  for (const auto& r : o::MANUAL_ORVALIS_REPORTS()) {
    const Entry e = trail.last(r);
    if (!failed.empty()) {
      EXPECT_EQ(e.status, "skipped") << r;
      EXPECT_EQ(e.message, "Nao executado devido a falha anterior em " + failed + ".");
    } else if (e.status == "error") {
      failed = r;
    } else {
      EXPECT_EQ(e.status, "success") << r << ": " << e.message;
    }
  }
  // Without this check the loop above would also pass if no report had failed. The next line rules
  // out cad_acomp, since its success is what froze the profiles.
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed, "cad_acomp");
  EXPECT_EQ(trail.last("geral").message, "Dashboard geral preservado devido a falha em indicador.");
  EXPECT_EQ(trail.finishes.back().first, "error");
  // The failed load gave its load part up: the applied profiles stay, nothing stays frozen.
  const ordered_json after = snapshot();
  ASSERT_TRUE(after.is_object());
  // Each key that belongs to a load in progress must be gone, or the next reader would still find
  // a load that has ended. The profiles under aplicados are what remains in force.
  for (const char* k : {"em_carga", "confirmados_em_carga", "equipes_em_carga", "resumos_em_carga"})
    EXPECT_FALSE(after.contains(k)) << k;
  EXPECT_TRUE(after.contains("aplicados"));
  // No overall control row may exist, not even one with an error status. The count is compared as
  // text because own_scalar returns text.
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM public.orvalis_360_controle WHERE report = 'geral'"), "0");
}

// The same full load as in the failure test, but with the report tables in place, so it goes
// through to the overall step.
TEST_F(ManualWorld, FullLoadOfTheReportsPresentPublishesTheOverallDashboard) {
  create_report_tables();
  ordered_json frozen;
  trail.on_report = [&](const Entry& e) {
    // The running write of geral comes after the reports and before publication, so this is the
    // last moment at which the profiles must still be frozen.
    if (e.report == "geral" && e.status == "running" && frozen.is_null()) frozen = snapshot();
  };
  // The result is kept and asserted only after the loop, so that a failing report prints its own
  // message before the test stops.
  const bool ok = o::run_manual_indicator_generation(run_of(o::MANUAL_ORVALIS_REPORTS()));
  for (const auto& r : o::MANUAL_ORVALIS_REPORTS())
    EXPECT_EQ(trail.last(r).status, "success") << r << ": " << trail.last(r).message;
  ASSERT_TRUE(ok) << trail.last("geral").message;
  // Until the overall step the profiles stayed frozen under the load's id.
  ASSERT_TRUE(frozen.is_object());
  EXPECT_TRUE(frozen["em_carga"].is_object());
  EXPECT_EQ(trail.last("geral").status, "success");
  EXPECT_EQ(trail.last("geral").message, "Dashboard geral aquecido.");
  EXPECT_EQ(trail.finishes.back().first, "success");
  // Published in one go: the overall control, the overall row, the profiles in force.
  EXPECT_EQ(world.own_scalar("SELECT status || '|' || last_id || '|' || message FROM public.orvalis_360_controle "
                             "WHERE report = 'geral' AND quadrimestre = 'Q2.2025'"),
            "success|0|Carga completa e resumos do Orvalis 360 publicados.");
  // The operator ->> yields text, so the expected value is a string even if the payload holds a
  // number.
  EXPECT_EQ(world.own_scalar("SELECT payload->>'regra_versao' FROM public.orvalis_360_geral_cache "
                             "WHERE quadrimestre = 'Q2.2025'"),
            "10");
  EXPECT_EQ(world.own_scalar("SELECT jsonb_array_length(payload->'equipes') > 0 FROM public.orvalis_360_geral_cache"),
            "true");
  const ordered_json after = snapshot();
  // The load keys are removed on success as they are after a failure; only the applied profiles
  // stay.
  for (const char* k : {"em_carga", "resumos_em_carga"}) EXPECT_FALSE(after.contains(k)) << k;
  EXPECT_TRUE(after.contains("aplicados"));
}

// Refusals come first, because the check that they wrote nothing to the trail holds only until the
// accepted request writes its pending entries.
TEST_F(ManualWorld, RequestRefusalsAndAcceptance) {
  // Each row has one reason to be refused: the first is inactive but has an IBGE code, the second
  // is active but has none.
  world.own_exec("INSERT INTO public.cd_clientes (base, nome, co_ibge, populacao_ibge, ativo) VALUES "
                 "('inativo', 'Inativo', '1', 0, FALSE), ('semibge', 'Sem IBGE', '', 0, TRUE)");
  struct Case {
    ordered_json body;
    int status;
    std::string message;
  };
  // Bad input gives 400, and a client that cannot be loaded gives 409. The first case has both a
  // bad report and a bad quad and must name the report, which fixes the order of these checks.
  // "_inativo" finds the row stored as "inativo", and a base with no row gets the same answer as
  // one without an IBGE code.
  const std::vector<Case> cases = {
      {{{"report", "geral"}, {"quad", "x"}, {"base", world.base}}, 400, "Indicador invalido para disparo manual."},
      {{{"quad", "Q2.2025"}, {"base", world.base}}, 400, "Indicador invalido para disparo manual."},
      {{{"report", "cad_acomp"}, {"quad", "Q4.2025"}, {"base", world.base}}, 400, "Quadrimestre invalido."},
      {{{"report", "cad_acomp"}, {"quad", "q2.2025"}, {"base", "a-b"}}, 400, "Base inválida"},
      {{{"report", "cad_acomp"}, {"quad", "q2.2025"}, {"base", "___"}}, 400, "Base invalida"},
      {{{"report", "cad_acomp"}, {"quad", "Q2.2025"}, {"base", "_inativo"}}, 409, "Cliente inativo em cd_clientes."},
      {{{"report", "cad_acomp"}, {"quad", "Q2.2025"}, {"base", "semibge"}}, 409, "IBGE do cliente nao configurado."},
      {{{"report", "cad_acomp"}, {"quad", "Q2.2025"}, {"base", "nenhum"}}, 409, "IBGE do cliente nao configurado."},
      {{{"report", "cad_acomp"}, {"quad", "Q2.2025"}, {"base", world.base}, {"limit", "x"}}, 400,
       "Limite inválido: informe o número de linhas por página."},
      {{{"report", "cad_acomp"}, {"quad", "Q2.2025"}, {"base", world.base}, {"limit", 1.5}}, 400,
       "Limite inválido: informe o número de linhas por página."},
      {{{"report", "cad_acomp"}, {"quad", "Q2.2025"}, {"base", world.base}, {"timeout", true}}, 400,
       "Tempo limite inválido: informe o número de segundos."},
      {{{"report", "cad_acomp"}, {"quad", "Q2.2025"}, {"base", world.base}, {"timeout", "meia hora"}}, 400,
       "Tempo limite inválido: informe o número de segundos."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = o::handle_manual_indicator_generation(c.body);
    EXPECT_EQ(r.status, c.status);
    const auto body = ordered_json::parse(r.body);
    EXPECT_EQ(body["status"], false);
    EXPECT_EQ(body["message"], c.message);
  }
  // None of the refused requests may leave an entry on the load board, so validation has to end
  // before the first tracking write.
  EXPECT_TRUE(trail.reports.empty());

  // Each field is given in a form that has to be normalised: spaces and capitals in the report, a
  // small q in the quad, the base without its first character. The limit of -1 and the timeout of
  // 10 are accepted, not refused.
  auto r = o::handle_manual_indicator_generation(
      {{"report", " Todos "}, {"quad", "q2.2025"}, {"base", world.base.substr(1)}, {"limit", -1}, {"timeout", 10}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = ordered_json::parse(r.body);
  // The whole answer is compared, so an added or missing field fails too. ordered_json keeps its
  // keys in a sequence, which makes their order part of the comparison.
  EXPECT_EQ(body, (ordered_json{{"status", true},
                                {"message", "Geracao manual iniciada para Todos os indicadores."},
                                {"id_execucao", 7},
                                {"base", world.base},
                                {"task", "orvalis360"},
                                {"report", "all"},
                                {"reports", o::MANUAL_ORVALIS_REPORTS()},
                                {"quad", "Q2.2025"},
                                {"force_full_quad", false}}));
  // 38 pending reports and the overall entry, in selection order.
  ASSERT_EQ(trail.reports.size(), 39u);
  EXPECT_EQ(trail.reports[1].report, "c1_mais_acesso");
  EXPECT_EQ(trail.reports[1].message, "C1 aguardando fila.");
  EXPECT_EQ(trail.reports.back().message, "Dashboard geral aguardando conclusao dos indicadores.");

  // A run of the same task, client and quadrimestre still running refuses a second one.
  world.own_exec(
      "CREATE TABLE public.carga_quorvel_execucoes (id_execucao BIGINT, tarefa TEXT, periodo TEXT, status TEXT, "
      "instancia BIGINT, started_at TIMESTAMPTZ DEFAULT now(), updated_at TIMESTAMPTZ DEFAULT now());"
      "CREATE TABLE public.carga_quorvel_clientes (id_execucao BIGINT, base TEXT, "
      "detalhes JSONB DEFAULT '{}', started_at TIMESTAMPTZ DEFAULT now(), finished_at TIMESTAMPTZ);"
      "INSERT INTO public.carga_quorvel_execucoes VALUES (1, 'orvalis360', 'Q2.2025', 'running');"
      "INSERT INTO public.carga_quorvel_clientes VALUES (1, '" + world.base + "')");
  // The running rows name no report, so a different report of the same task is refused as well:
  // task, client and quadrimestre decide.
  auto busy = o::handle_manual_indicator_generation({{"report", "c1_mais_acesso"}, {"quad", "Q2.2025"}, {"base", world.base}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(ordered_json::parse(busy.body)["message"],
            "Ja existe uma geracao em andamento para este cliente e quadrimestre.");
  // fiscal belongs to another task than orvalis360, so the running row does not stand in its way.
  auto other = o::handle_manual_indicator_generation({{"report", "fiscal"}, {"quad", "Q2.2025"}, {"base", world.base}});
  EXPECT_EQ(other.status, 200) << other.body;
}

// Two requests at once for one client and quadrimestre: one run starts, the
// others meet it as running (the check and the run's record go together).
TEST_F(ManualWorld, RequestsAtOnceForOneClientStartOneRun) {
  // The tables must exist before the threads start, since the check for a running load reads them.
  // The deletes empty them, so no earlier row can turn the one expected 200 into a 409.
  world.own_exec(
      "CREATE TABLE IF NOT EXISTS public.carga_quorvel_execucoes (id_execucao BIGINT, tarefa TEXT, periodo TEXT, status TEXT, "
      "instancia BIGINT, started_at TIMESTAMPTZ DEFAULT now(), updated_at TIMESTAMPTZ DEFAULT now());"
      "CREATE TABLE IF NOT EXISTS public.carga_quorvel_clientes (id_execucao BIGINT, base TEXT, "
      "detalhes JSONB DEFAULT '{}', started_at TIMESTAMPTZ DEFAULT now(), finished_at TIMESTAMPTZ);"
      "DELETE FROM public.carga_quorvel_clientes; DELETE FROM public.carga_quorvel_execucoes");
  // Atomic because the hook can be entered from several request threads, and each run needs an id
  // of its own.
  std::atomic<long long> next{100};
  o::ManualLoadHooks h;
  h.start_execution = [&](const std::string& task, bool, const std::string& periodo, const std::string&) {
    const long long id = next++;
    // This hook writes only the run's record; the client's record follows in client_start. Between
    // the two, the run exists without a client, and a second request that checked at that moment
    // would find nothing running for its client.
    world.own_exec("INSERT INTO public.carga_quorvel_execucoes VALUES (" + std::to_string(id) + ", '" + task + "', '" +
                   periodo + "', 'running')");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // widen the window between the two records
    return o::RunId(id);
  };
  h.client_start = [&](const o::RunId& id, const std::string&, const std::string& base, const std::string&,
                       const std::string&) {
    world.own_exec("INSERT INTO public.carga_quorvel_clientes VALUES (" + std::to_string(*id) + ", '" + base + "')");
  };
  h.client_report = [](const o::RunId&, const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&, const std::string&) {};
  h.finish_execution = [](const o::RunId&, const std::string&, const std::string&) {};
  h.client_finish = [](const o::RunId&, const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&) {};
  // The job is not run and nothing closes the run, so its row stays running. A request that
  // arrives late is therefore refused as surely as one that arrives in the middle.
  h.with_execution_lock = [](long long, const std::function<void()>&) { return false; };
  o::install_manual_load_hooks(h);
  // One element per thread, each written by its own thread and read only after the joins, so no
  // lock is needed.
  std::vector<int> statuses(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] =
          o::handle_manual_indicator_generation({{"report", "c1_mais_acesso"}, {"quad", "Q3.2025"}, {"base", world.base}})
              .status;
    });
  }
  for (auto& t : threads) t.join();
  // The hooks refer to local variables of this test, so they are cleared after the joins and
  // before those variables go away.
  o::install_manual_load_hooks({});
  // One 200 and three 409 add up to the four requests, so any other status fails one of the two
  // counts.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 3);
}
