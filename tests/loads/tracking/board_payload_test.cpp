// The manual-load block of the load board: a block check that cannot read
// the run tables neither blocks manual loads nor stays silent: it answers
// "not blocked" and writes one error line to the routes' log.
#include "loads/tracking/board_payload.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "indicators/engine/load_end.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/update_control.hpp"
#include "loads/tracking/board_texts.hpp"
#include "loads/tracking/recovery.hpp"
#include "loads/tracking/stale.hpp"
#include "pbf/control.hpp"
#include "pbf/schema.hpp"
#include "platform/log.hpp"
#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/load_clients.hpp"
#include "support/log_capture.hpp"
#include "support/own_database_away.hpp"
#include "support/soon.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

TEST(TrackingBlock, UnreadableRunTablesBlockNothingAndAreLogged) {
  t::LoadClients w;
  w.own.exec("ALTER TABLE public.carga_quorvel_clientes RENAME TO carga_quorvel_clientes_fora");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = quorvel::log::channel("app.routes");
  logger->sinks().push_back(sink);
  const l::ManualBlock block = l::quorvel_manual_block_state();
  logger->sinks().pop_back();
  EXPECT_FALSE(block.blocked);
  EXPECT_EQ(block.message, "");
  const auto lines = sink->last_raw();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  const std::string text(lines[0].payload.data(), lines[0].payload.size());
  EXPECT_TRUE(t::failure_line(text, "Falha ao verificar bloqueio por carga em andamento.", "db::Connection::"));
}

// A check put off because the own database is away blocks nothing and
// writes no line of its own: the process's outage notice tells the outage
// once and counts each check put off.
TEST(TrackingBlock, ACheckWhileTheOwnDatabaseIsAwayIsToldByTheOutageNotice) {
  t::LoadClients w;
  t::LogCapture routes(quorvel::log::channel("app.routes"));
  t::LogCapture told(spdlog::default_logger());
  {
    t::OwnDatabaseAway away;
    for (int check = 0; check < 3; ++check) EXPECT_FALSE(l::quorvel_manual_block_state().blocked);
  }
  EXPECT_EQ(routes.entries(), std::vector<std::string>{});
  EXPECT_TRUE(t::told_passes_put_off(told.entries(), 3));
}

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An eligible client "mun" with the tables of the report controls and of the
// PBF stages, its database up past the bound of a silent process.
struct LifeWorld : t::LoadClients {
  LifeWorld() {
    add("mun", "Mun", true, true);
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) {
      o::ensure_update_control_table(cur);
      quorvel::pbf::_pbf_control_ensure(cur);
    });
  }
  // The report control a person's load of cad_acomp holds under its run's key.
  void cad_acomp_control(long long run, int hours_ago) {
    db::execute("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, started_at, "
                "rows_processed, message, updated_at, carga_dona) VALUES ('_mun', 'orvalis_360', 'cad_acomp', "
                "'Q2.2025', 'running', now() - make_interval(hours => $2), 40, 'Atualizacao iniciada', "
                "now() - make_interval(hours => $2), $1)",
                {o::new_load_key(run), hours_ago});
  }
  // The PBF stages of a load at its first stage, last written `hours_ago`.
  void pbf_first_stage(int hours_ago) {
    for (const auto& stage : quorvel::pbf::PBF_MANUAL_STAGE_ORDER()) quorvel::pbf::_pbf_control_reset("_mun", "202601", stage);
    quorvel::pbf::_pbf_control_start("_mun", "202601", quorvel::pbf::PBF_MANUAL_STAGE_ORDER().front());
    db::execute("UPDATE public.pbf_saude_controle SET started_at = now() - make_interval(hours => $1), "
                "updated_at = now() - make_interval(hours => $1)",
                {hours_ago});
  }
  static bool ended(long long run) { return t::run_judged_ended(run); }
  static std::string run_status(long long run) {
    return db::fetch_one("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = $1", {run})
        ->at("status")
        .get<std::string>();
  }
};

// What each place that tells or gates a load's life says of the cad_acomp
// load (and, where it reads it, of the PBF load), in the order a day reads
// them: the board's block and rows, the intake, the Orvalis 360 box, the
// PBF page, then the sweep and a start's recovery.
struct Told {
  bool blocked, ended_shown, held, box_running;
  std::string pbf_page, swept_run, recovered_run;
};

Told told_of(LifeWorld&, long long cad, long long pbf) {
  Told t;
  t.blocked = l::quorvel_manual_block_state().blocked;
  const std::string rows = l::quorvel_payload().value("client_rows_html", "");
  EXPECT_FALSE(has(rows, "sem atualizacao recente")) << rows;
  t.ended_shown = has(rows, quorvel::settings::ENDED_PROCESS_DISPLAY_MESSAGE);
  {
    o::LocalConnection local(0);
    t.held = o::load_in_progress(local.cur(), "_mun", "orvalis_360", "cad_acomp");
    const o::Control box = o::get_shown_update_control(local.cur(), "_mun", "orvalis_360", "cad_acomp", "Q2.2025");
    t.box_running = box && (*box)["status"] == "running";
    local.rollback();
  }
  t.pbf_page = quorvel::pbf::pbf_last_load_state("_mun", "202601").value("status", "");
  l::quorvel_mark_stale_running(l::QUORVEL_RUNNING_STALE_AFTER_SECONDS, true);
  t.swept_run = LifeWorld::run_status(cad) + "," + LifeWorld::run_status(pbf);
  l::finalize_interrupted_runs();
  t.recovered_run = LifeWorld::run_status(cad) + "," + LifeWorld::run_status(pbf);
  return t;
}

}  // namespace

// A live load whose rows are three hours old (silent on a big PEC, its
// process alive and signing) is live at every place: the board blocks a
// second load and draws its rows as they are, the intake holds its report,
// the box tells it running, the PBF page tells the PBF load under way, and
// neither the sweep nor a start's recovery closes it. The same loads whose
// process has ended (its key free, no sign of life for a minute) are ended
// at every place, and the sweep closes them.
TEST(LoadLife, EveryPlaceTellsALoadSilentForHoursByItsProcessAlone) {
  const struct {
    const char* name;
    bool process_ended;
    Told told;
  } cases[] = {
      {"its process lives", false, {true, false, true, true, "running", "running,running", "running,running"}},
      {"its process ended", true, {false, true, false, false, "interrompida", "error,error", "error,error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifeWorld w;
    ASSERT_TRUE(t::own_database_up_past(quorvel::settings::PROCESS_SILENT_SECONDS));
    t::RunOfAProcess cad("orvalis360", "Q2.2025", "_mun", "cad_acomp");
    t::RunOfAProcess pbf("pbf_saude", "202601", "_mun", "pbf_saude");
    for (auto* run : {&cad, &pbf}) {
      run->silent_for_hours(3);
      run->signed_seconds_ago(c.process_ended ? 60 : 0);
      if (c.process_ended) run->end_process();
    }
    w.cad_acomp_control(cad.id, 3);
    w.pbf_first_stage(3);
    const Told told = told_of(w, cad.id, pbf.id);
    EXPECT_EQ(told.blocked, c.told.blocked);
    EXPECT_EQ(told.ended_shown, c.told.ended_shown);
    EXPECT_EQ(told.held, c.told.held);
    EXPECT_EQ(told.box_running, c.told.box_running);
    EXPECT_EQ(told.pbf_page, c.told.pbf_page);
    EXPECT_EQ(told.swept_run, c.told.swept_run);
    EXPECT_EQ(told.recovered_run, c.told.recovered_run);
  }
}

// A process frozen with a load of it under way (or between two of its
// pages) while the server ends its key's session, past the bound of its
// silence: what it still has open on the server is its life: the page it has
// under way (the report's page lock), or, between two pages, its other
// sessions resting (each carries its key). The board blocks, draws it as it
// is, the intake holds its report, the box tells it running, and neither the
// sweep nor a start's recovery (of this installation or of another one on
// the same database) closes it. Once the last of those sessions is gone it is
// ended everywhere.
TEST(LoadLife, AFrozenProcessLivesWhileItsSessionsStandWhenTheServerEndsItsKeysSession) {
  const struct {
    const char* holds;
    std::function<std::vector<std::unique_ptr<db::Connection>>(const t::RunOfAProcess&)> open;
  } cases[] = {
      {"a page under way",
       [](const t::RunOfAProcess& run) {
         std::vector<std::unique_ptr<db::Connection>> held;
         held.push_back(run.page_session("orvalis_360", "cad_acomp"));
         return held;
       }},
      {"three sessions resting between two pages",
       [](const t::RunOfAProcess& run) {
         std::vector<std::unique_ptr<db::Connection>> held;
         for (int i = 0; i < 3; ++i) held.push_back(run.resting_session());
         return held;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holds);
    LifeWorld w;
    ASSERT_TRUE(t::own_database_up_past(quorvel::settings::PROCESS_SILENT_SECONDS));
    t::RunOfAProcess cad("orvalis360", "Q2.2025", "_mun", "cad_acomp");
    t::RunOfAProcess pbf("pbf_saude", "202601", "_mun", "pbf_saude");  // a live process's, for the PBF page
    w.cad_acomp_control(cad.id, 0);
    w.pbf_first_stage(0);
    auto held = c.open(cad);
    cad.signed_seconds_ago(60);
    ASSERT_TRUE(cad.key_session_ended());
    EXPECT_FALSE(LifeWorld::ended(cad.id));
    const Told live = told_of(w, cad.id, pbf.id);
    EXPECT_TRUE(live.blocked);
    EXPECT_FALSE(live.ended_shown);
    EXPECT_TRUE(live.held);
    EXPECT_TRUE(live.box_running);
    EXPECT_EQ(live.recovered_run, "running,running");

    while (held.size() > 1) held.pop_back();
    EXPECT_FALSE(LifeWorld::ended(cad.id)) << "one session still stands";
    held.clear();
    // the sessions are gone once their server processes have left
    ASSERT_TRUE(t::comes_true([&] { return LifeWorld::ended(cad.id); }, std::chrono::seconds(30),
                              std::chrono::milliseconds(20)));
    EXPECT_TRUE(has(l::quorvel_payload().value("client_rows_html", ""),
                    quorvel::settings::ENDED_PROCESS_DISPLAY_MESSAGE));
    l::finalize_interrupted_runs();
    EXPECT_EQ(LifeWorld::run_status(cad.id), "error");
    EXPECT_EQ(LifeWorld::run_status(pbf.id), "running");
    o::LocalConnection local(0);
    EXPECT_FALSE(o::load_in_progress(local.cur(), "_mun", "orvalis_360", "cad_acomp"));
  }
}

namespace {

// `plan` (EXPLAIN's JSON) holds a JIT section.
bool compiled(const db::Rows& plan) { return plan.at(0).begin().value().dump().find("\"JIT\"") != std::string::npos; }

// A year of runs (1,000 runs of five tasks, 200 days apart by a day each) of
// ten clients (10,000 client rows), every run keyed by its process, two of
// them open; the bases of the clients, with and without their underscores.
ordered_json store_a_year_of_runs(t::LoadClients& w) {
  ordered_json variants = ordered_json::array();
  for (int i = 0; i < 10; ++i) {
    w.add("c" + std::to_string(i), "Cliente " + std::to_string(i), true, true);
    variants.push_back("_c" + std::to_string(i));
    variants.push_back("c" + std::to_string(i));
  }
  w.own.exec(
      "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, finished_at, updated_at, "
      "instancia) SELECT t, '2026', CASE WHEN d = 0 AND t IN ('orvalis360', 'pbf_saude') THEN 'running' ELSE "
      "'success' END, now() - make_interval(days => d, hours => 2), now() - make_interval(days => d, hours => 1), "
      "now() - make_interval(days => d, hours => 1), 101 + d % 4 FROM unnest(ARRAY['orvalis360', 'tarnel_360', "
      "'pbf_saude', 'producao', 'lotacoes_ativas']) t, generate_series(0, 199) d");
  w.own.exec(
      "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, started_at, finished_at, "
      "updated_at) SELECT e.id_execucao, e.tarefa, '_c' || i, 'Cliente ' || i, e.status, e.started_at, "
      "e.finished_at, e.updated_at FROM public.carga_quorvel_execucoes e, generate_series(0, 9) i");
  w.own.exec("ANALYZE");
  return variants;
}

}  // namespace

// With a year of runs stored (1,000 runs of five tasks, 10,000 client rows,
// every run keyed by its process, two of them open), no read of the board nor
// the home's count of running loads is compiled by the server's JIT, which
// would cost more on every call than the read itself.
TEST(BoardReads, NoReadIsCompiledAtAYearOfRuns) {
  t::LoadClients w;
  const ordered_json variants = store_a_year_of_runs(w);
  ASSERT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.carga_quorvel_clientes")->at("n"), 10000);
  ordered_json keys = ordered_json::array();
  for (const auto& task : l::quorvel_tasks()) keys.push_back(task.key);

  const db::Rows board = l::detail::board_read("EXPLAIN (ANALYZE, FORMAT JSON) " + l::detail::latest_client_rows_sql(),
                                               {db::Param::from_json(keys), db::Param::from_json(variants)});
  EXPECT_FALSE(compiled(board)) << board.at(0).dump();
  const db::Rows home = db::fetch_all("EXPLAIN (ANALYZE, FORMAT JSON) SELECT count(*) FROM "
                                      "public.carga_quorvel_execucoes AS e WHERE e.status = 'running' AND NOT " +
                                      quorvel::settings::ended_run_sql("e"));
  EXPECT_FALSE(compiled(home)) << home.at(0).dump();
  // the board tells the rows of the year as they are
  const auto payload = l::quorvel_payload();
  EXPECT_TRUE(payload["load_error"].is_null()) << payload["load_error"].dump();
  EXPECT_EQ(payload["client_count"], 50);
}

// The scans of a plan's node and of the nodes below it: "<node type> <relation> <index>".
void scans_of(const ordered_json& node, std::vector<std::string>& out) {
  if (node.is_array()) {
    for (const auto& n : node) scans_of(n, out);
    return;
  }
  if (!node.is_object()) return;
  if (node.contains("Relation Name"))
    out.push_back(node.value("Node Type", "") + " " + node.value("Relation Name", "") + " " +
                  node.value("Index Name", ""));
  for (const auto& [key, value] : node.items())
    if (value.is_structured()) scans_of(value, out);
}

// The board's latest row of each task and client is found through its two
// indexes whatever the runs stored: the latest run of a task and client by
// the client rows' (task, base, run) index, the runs started since its start
// by the runs' start index; neither table is read whole.
TEST(BoardReads, TheLatestRowOfEachTaskAndClientIsFoundByItsIndexes) {
  t::LoadClients w;
  const ordered_json variants = store_a_year_of_runs(w);
  ordered_json keys = ordered_json::array();
  for (const auto& task : l::quorvel_tasks()) keys.push_back(task.key);
  const db::Rows plan = l::detail::board_read("EXPLAIN (FORMAT JSON) " + l::detail::latest_client_rows_sql(),
                                              {db::Param::from_json(keys), db::Param::from_json(variants)});
  std::vector<std::string> scans;
  scans_of(plan.at(0).begin().value(), scans);
  std::string all;
  for (const auto& scan : scans) all += scan + "\n";
  for (const char* index : {" carga_quorvel_clientes idx_carga_quorvel_clientes_tarefa_base",
                            " carga_quorvel_execucoes idx_carga_quorvel_execucoes_inicio"})
    EXPECT_TRUE(std::any_of(scans.begin(), scans.end(),
                            [&](const std::string& scan) { return scan.find(index) != std::string::npos; }))
        << index << "\n" << all;
  for (const char* table : {"Seq Scan carga_quorvel_clientes ", "Seq Scan carga_quorvel_execucoes "})
    EXPECT_TRUE(std::none_of(scans.begin(), scans.end(),
                             [&](const std::string& scan) { return scan.rfind(table, 0) == 0; }))
        << table << "\n" << all;
}
