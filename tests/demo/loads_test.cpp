// The demo's rule for a first load already made on the current demo PEC:
// read from each load's lasting records, so that a manual load of another
// period (which clears the task's earlier runs from the board's log) does
// not make the demo load the same period again, while a load left partial
// (a fact sheet still reading, a report not done, a stage of an older PEC)
// is made again.
#include <gtest/gtest.h>

#include "analytics/schema.hpp"
#include "db/db.hpp"
#include "demo/demo.hpp"
#include "indicators/engine/schema.hpp"
#include "loads/runners/client_loaders.hpp"
#include "loads/tracking/control_fallback.hpp"
#include "loads/tracking/runs.hpp"
#include "loads/tracking/schema.hpp"
#include "pbf/schema.hpp"
#include "support/own_db.hpp"
#include "teams/active_professionals.hpp"

namespace d = quorvel::demo;
namespace db = quorvel::db;
namespace l = quorvel::loads;

namespace {

// The demo PEC was made at 08:00 UTC on 10 January 2026; the client's base
// is "_demo" in the run and indicator records, "demo" in the production
// summary's.
constexpr const char* MADE = "2026-01-10T08:00:00Z";
constexpr const char* AFTER = "2026-01-10 09:00:00+00";
constexpr const char* BEFORE = "2026-01-09 22:00:00+00";

struct DemoDb {
  quorvel::testing::OwnDatabase own{"qdemo"};
  DemoDb() {
    {
      db::SchemaMigrationScope scope;
      l::_ensure_quorvel_tables();
      quorvel::analytics::_ensure_producao_tables();
      quorvel::teams::ensure_active_professionals_schema();
      db::cursor(true, [](db::Cursor& cur) {
        quorvel::indicators::ensure_update_control_table(cur);
        quorvel::pbf::_pbf_control_ensure(cur);
      });
    }
    own.set_schema_version();
  }
  void production(const std::string& ficha, const std::string& status, const char* at) {
    db::execute("INSERT INTO public.producao_resumo_controle (base, ano, ficha, status, last_success_at) VALUES "
                "('demo', 2026, $1, $2, $3::timestamptz) ON CONFLICT (base, ano, ficha) DO UPDATE SET status = "
                "EXCLUDED.status, last_success_at = EXCLUDED.last_success_at",
                {ficha, status, std::string(at)});
  }
  void indicator(const std::string& painel, const std::string& report, const std::string& quad,
                 const std::string& status, const std::string& at) {
    db::execute("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, last_success_at, "
                "updated_at) VALUES ('_demo', $1, $2, $3, $4, $5::timestamptz, $5::timestamptz) ON CONFLICT (base, "
                "painel, report, quadrimestre) DO UPDATE SET status = EXCLUDED.status, last_success_at = "
                "EXCLUDED.last_success_at, updated_at = EXCLUDED.updated_at",
                {painel, report, quad, status, at});
  }
  void pbf(const std::string& etapa, const std::string& status, const std::string& at) {
    db::execute("INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status, last_success_at, updated_at) "
                "VALUES ('_demo', '202601', $1, $2, $3::timestamptz, $3::timestamptz) ON CONFLICT (base, vigencia, "
                "etapa) DO UPDATE SET status = EXCLUDED.status, last_success_at = EXCLUDED.last_success_at",
                {etapa, status, at});
  }
  // Every report of a complete indicator load done at `at`, the consolidation
  // ("geral") a minute after the others.
  void full_indicator_load(const std::string& quad, const std::string& at) {
    for (const auto& r : l::quorvel_saude_full_reports())
      indicator("orvalis_360", r, quad, "success", r == "geral" ? at.substr(0, 14) + "01:00+00" : at);
  }
};

bool made(const char* tarefa, const char* periodo) { return d::load_made(tarefa, periodo, "_demo", MADE); }

}  // namespace

TEST(DemoLoadsMade, ProductionStandsOnlyWhenEveryFactSheetSucceededOnThisPec) {
  DemoDb world;
  EXPECT_FALSE(made("producao", "2026"));  // nothing loaded yet
  for (const char* f : {"FAI", "FP", "FVDT", "FAC", "FAO", "FAD"}) world.production(f, "success", AFTER);
  // FV still has windows to read after its batches of the first run.
  world.production("FV", "running", AFTER);
  EXPECT_FALSE(made("producao", "2026"));
  world.production("FV", "success", AFTER);
  EXPECT_TRUE(made("producao", "2026"));
  EXPECT_FALSE(made("producao", "2025"));  // another year has records of its own
  // A fact sheet last loaded on the PEC made before this one.
  world.production("FAO", "success", BEFORE);
  EXPECT_FALSE(made("producao", "2026"));
}

TEST(DemoLoadsMade, IndicatorLoadStillStandsAfterAManualLoadOfAnotherPeriodClearedItsRun) {
  DemoDb world;
  // The demo's Orvalis load of Q1.2026, recorded as the board records it.
  const auto demo_run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, true, "Q1.2026", "_demo");
  l::quorvel_client_finish(demo_run, "orvalis360", "_demo", "Demonstração", "success");
  l::quorvel_finish_execution(demo_run, "success");
  world.full_indicator_load("Q1.2026", "2026-01-10 09:00:00+00");
  ASSERT_TRUE(made("orvalis360", "Q1.2026"));

  // The administrator loads Q3.2025 by hand: the task's earlier finished runs
  // of the client leave the log.
  const auto manual = l::quorvel_start_execution("orvalis360", 0, std::nullopt, true, "Q3.2025", "_demo");
  ASSERT_TRUE(demo_run && manual);
  world.full_indicator_load("Q3.2025", "2026-01-10 10:00:00+00");
  l::quorvel_finish_execution(manual, "success");
  ASSERT_TRUE(db::fetch_all("SELECT 1 FROM public.carga_quorvel_execucoes WHERE periodo = 'Q1.2026'").empty());
  EXPECT_TRUE(made("orvalis360", "Q3.2025"));
  EXPECT_FALSE(made("orvalis360", "Q2.2026"));
  // The registration table now holds Q3.2025's rows: Q1.2026 is not loaded
  // until its registration is published again, its run gone all the same.
  EXPECT_FALSE(made("orvalis360", "Q1.2026"));
  world.indicator("orvalis_360", "cad_acomp", "Q1.2026", "success", "2026-01-10 11:00:00+00");
  world.indicator("orvalis_360", "geral", "Q1.2026", "success", "2026-01-10 11:01:00+00");
  EXPECT_TRUE(made("orvalis360", "Q1.2026"));
  EXPECT_FALSE(made("orvalis360", "Q3.2025"));

  // One report of Q1.2026 left in error, or one missing: partial, made again.
  world.indicator("orvalis_360", "c4_diabetes", "Q1.2026", "error", "2026-01-10 09:00:00+00");
  EXPECT_FALSE(made("orvalis360", "Q1.2026"));
  db::execute("DELETE FROM public.orvalis_360_controle WHERE report = 'c4_diabetes' AND quadrimestre = 'Q1.2026'");
  EXPECT_FALSE(made("orvalis360", "Q1.2026"));

  // The Fiscal report: its rows of the quadrimestre, on this PEC.
  world.indicator("tarnel_360", "Resumo", "Q1.2026", "success", "2026-01-10 09:30:00+00");
  EXPECT_TRUE(made("tarnel_360", "Q1.2026"));
  world.indicator("tarnel_360", "Resumo", "Q1.2026", "success", BEFORE);
  EXPECT_FALSE(made("tarnel_360", "Q1.2026"));
}

// The production panel's table holds one quadrimestre's rows at a time: a
// quadrimestre whose load succeeded stands only while the rows are its own
// (or, with the table empty, while it is the one published last).
TEST(DemoLoadsMade, AProductionPanelQuadrimestreStandsOnlyWhileTheTableHoldsItsRows) {
  DemoDb world;
  world.indicator("tarnel_360", "Resumo", "Q1.2026", "success", "2026-01-10 09:30:00+00");
  EXPECT_TRUE(made("tarnel_360", "Q1.2026"));
  // A load of the closed Q3.2025 published after it.
  world.indicator("tarnel_360", "Resumo", "Q3.2025", "success", "2026-01-10 10:30:00+00");
  EXPECT_FALSE(made("tarnel_360", "Q1.2026"));
  EXPECT_TRUE(made("tarnel_360", "Q3.2025"));
  // The rows in the table tell whose they are.
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) { quorvel::indicators::ensure_tarnel_360_source_table(cur, "_demo"); });
  }
  db::execute("INSERT INTO public.tarnel_360_demo (quadrimestre, mes, ano, categoria, total, nu_cbo, no_cbo, nu_ine, "
              "no_equipe, ds_local_atendimento, nu_cns, no_profissional, ds_sexo, ds_tipo_atendimento, nu_cnes, "
              "no_unidade_saude, responsavel, origem) VALUES ('Q1.2026', '01', '2026', '{C1TOTALCONS}', 1, '225142', "
              "'Médico', '0000000001', 'ESF', 'UBS', '700000000000001', 'Ana', 'Feminino', 'Consulta', '1234567', "
              "'UBS Centro', 'Ana', 'FAI')");
  EXPECT_TRUE(made("tarnel_360", "Q1.2026"));
  EXPECT_FALSE(made("tarnel_360", "Q3.2025"));
}

TEST(DemoLoadsMade, PbfAndAllocationsFromTheirOwnRecords) {
  DemoDb world;
  const auto& stages = l::pbf_stage_order();
  for (std::size_t i = 0; i < stages.size(); ++i)
    world.pbf(stages[i], "success", "2026-01-10 09:0" + std::to_string(i) + ":00+00");  // ACOMP last
  EXPECT_TRUE(made("pbf_saude", "202601"));
  EXPECT_FALSE(made("pbf_saude", "202602"));
  world.pbf("VINCULO", "running", "2026-01-10 09:20:00+00");
  EXPECT_FALSE(made("pbf_saude", "202601"));

  EXPECT_FALSE(made("lotacoes_ativas", ""));
  db::execute(std::string("INSERT INTO public.") + quorvel::teams::TABLE +
              " (base, prof_id, cpf_hash, atualizado_em) VALUES ('_demo', 1, 'x', $1::timestamptz)",
              {std::string(BEFORE)});
  EXPECT_FALSE(made("lotacoes_ativas", ""));  // cached from the older PEC
  db::execute(std::string("UPDATE public.") + quorvel::teams::TABLE + " SET atualizado_em = $1::timestamptz",
              {std::string(AFTER)});
  EXPECT_TRUE(made("lotacoes_ativas", ""));
}

// The night round began a load of the demo client on the PEC of the day
// before while the demo made its new one, read its first pages from the old
// PEC and the rest from the new one, and ended after the new one was in
// place: a load begun before the PEC's making is not made on it, whatever
// its end, where the same load begun on the new PEC is.
TEST(DemoLoadsMade, ALoadBegunOnThePecItReplacedIsNotMadeOnTheNewOne) {
  DemoDb world;
  world.full_indicator_load("Q1.2026", AFTER);
  ASSERT_TRUE(made("orvalis360", "Q1.2026"));
  const auto begun = [](const char* table, const char* at) {
    db::execute(std::string("UPDATE public.") + table + " SET started_at = $1::timestamptz", {std::string(at)});
  };
  begun("orvalis_360_controle", BEFORE);
  EXPECT_FALSE(made("orvalis360", "Q1.2026"));
  begun("orvalis_360_controle", AFTER);
  EXPECT_TRUE(made("orvalis360", "Q1.2026"));

  for (const auto& stage : l::pbf_stage_order()) world.pbf(stage, "success", AFTER);
  ASSERT_TRUE(made("pbf_saude", "202601"));
  begun("pbf_saude_controle", BEFORE);
  EXPECT_FALSE(made("pbf_saude", "202601"));

  for (const char* f : {"FAI", "FP", "FVDT", "FAC", "FAO", "FAD", "FV"}) world.production(f, "success", AFTER);
  ASSERT_TRUE(made("producao", "2026"));
  begun("producao_resumo_controle", BEFORE);
  EXPECT_FALSE(made("producao", "2026"));
}

// A first load the demo follows is judged by what it left: its run may leave
// the board's log right after its end (the night round's start clears the
// task's finished runs) and another load (that round) may make it whole while
// the demo's own run fails.
TEST(DemoLoadsFollowed, AJustEndedRunIsJudgedByWhatTheLoadLeftNotByItsRecord) {
  struct Case {
    const char* what;
    const char* run_status;
    bool whole;          // every report of Q1.2026 succeeded on this PEC
    bool round_started;  // the round's start cleared the finished run from the log
    const char* verdict;
    const char* words;   // a part of what the demo is told ("" for nothing)
  };
  const Case cases[] = {
      {"ended well, then left the log", "success", true, true, "made", ""},
      {"left the log with a report not done", "success", false, true, "partial", "saiu do registro de cargas"},
      {"failed while the round made the load", "error", true, false, "made", ""},
      {"failed, the load not whole", "error", false, false, "error", "PEC fora do ar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DemoDb world;
    const auto run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, true, "Q1.2026", "_demo");
    ASSERT_TRUE(run);
    l::quorvel_client_finish(run, "orvalis360", "_demo", "Demonstração", c.run_status);
    world.full_indicator_load("Q1.2026", "2026-01-10 09:00:00+00");
    if (!c.whole) world.indicator("orvalis_360", "c4_diabetes", "Q1.2026", "error", "2026-01-10 09:00:00+00");
    l::quorvel_finish_execution(run, c.run_status, c.whole ? "" : "PEC fora do ar");
    if (c.round_started) {
      // The round for every client opens its own run of the task.
      ASSERT_TRUE(l::quorvel_start_execution("orvalis360", 0, std::nullopt, true, "Q1.2026", ""));
      ASSERT_TRUE(db::fetch_all("SELECT 1 FROM public.carga_quorvel_execucoes WHERE id_execucao = $1", {*run}).empty());
    }
    const d::detail::LoadEnd end = d::detail::follow_load(*run, "orvalis360", "Q1.2026", "Orvalis 360", "_demo", MADE,
                                                          std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(end.verdict, c.verdict);
    EXPECT_NE(end.words.find(c.words), std::string::npos) << end.words;
  }
}
