// Client rows rebuilt from the update-control tables for clients without a
// run row: PBF stage and indicator report statuses, the consolidation of
// the overall dashboard, and which clients and periods are rebuilt.
#include "loads/tracking/control_fallback.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/schema.hpp"
#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/load_clients.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

// Time stands still at 12:00 UTC on 10 March 2026, so the statuses expected below do not depend on
// when the tests run. The last two tests use the system clock instead, because their rows are
// stamped with the database's own now().
l::Clock noon() { return l::fixed_clock(l::from_local(2026, 3, 10, 12, 0, 0, "UTC"), "UTC"); }

// Each key is a stage name and each pair holds its status and last success time. Being a map, it
// gives one row per stage, in byte order of the names: "FP" comes before lower-case "acomp", so
// row order says nothing about load order.
std::vector<ordered_json> stages(const std::map<std::string, std::pair<std::string, std::string>>& given) {
  std::vector<ordered_json> rows;
  for (const auto& [stage, v] : given)
    rows.push_back({{"etapa", stage}, {"status", v.first}, {"last_success_at", v.second}});
  return rows;
}

// Every full report succeeded at the first time except "geral", which takes its own, so a case can
// put the consolidation before or after the reports it covers.
ordered_json all_reports(const char* at, const char* geral_at) {
  ordered_json d = ordered_json::object();
  for (const auto& k : l::quorvel_saude_full_reports())
    d[k] = {{"status", "success"}, {"last_success_at", k == "geral" ? geral_at : at}};
  return d;
}

}  // namespace

TEST(ControlFallback, PbfStageStatuses) {
  const char* t1 = "2026-03-10T10:00:00+00:00";
  const char* t2 = "2026-03-10T11:00:00+00:00";
  std::map<std::string, std::pair<std::string, std::string>> done;
  for (const char* s : {"BENEFICIARIO", "CIDADAO_PEC", "FAI", "FVDT", "FAC", "FP", "VINCULO"}) done[s] = {"success", t1};
  EXPECT_EQ(l::quorvel_pbf_stages_status(stages(done), noon()), "partial");  // ACOMP missing
  // Lower-case stage and upper-case status on purpose: both must match whatever their capitals, or
  // ACOMP would still count as missing.
  done["acomp"] = {"SUCCESS", t1};
  EXPECT_EQ(l::quorvel_pbf_stages_status(stages(done), noon()), "success");  // a tie counts as complete
  // FP now succeeded at 11:00 and ACOMP at 10:00, so ACOMP's success no longer covers every stage.
  done["FP"] = {"success", t2};
  EXPECT_EQ(l::quorvel_pbf_stages_status(stages(done), noon()), "partial");  // FP after ACOMP
  // With one stage running and another in error, running wins.
  done["FAI"] = {"running", ""};
  done["FAC"] = {"error", ""};
  EXPECT_EQ(l::quorvel_pbf_stages_status(stages(done), noon()), "running");
  // A blank status counts as not started, not as a failure.
  EXPECT_EQ(l::quorvel_pbf_stages_status(stages({{"FAI", {"", ""}}}), noon()), "pending");
}

TEST(ControlFallback, IndicatorStatusesAndConsolidation) {
  const auto clock = noon();
  // The error under "x" does not spoil the result, and fiscal alone is enough for success here.
  // For orvalis360 below, a single successful report gives only partial.
  EXPECT_EQ(l::quorvel_grouped_status("tarnel_360", {{"fiscal", {{"status", "success"}}}, {"x", {{"status", "error"}}}}, clock), "success");
  EXPECT_EQ(l::quorvel_grouped_status("tarnel_360", ordered_json::object(), clock), "pending");
  EXPECT_EQ(l::quorvel_grouped_status("orvalis360", {{"c1_mais_acesso", {{"status", "Running"}}}}, clock), "running");
  EXPECT_EQ(l::quorvel_grouped_status("orvalis360", {{"c1_mais_acesso", {{"status", "success"}}}}, clock), "partial");

  // "geral" at 10:30 is later than the other reports at 10:00, so the consolidation counts as
  // done. The check writes its verdict into the object it is given, which starts without a status.
  ordered_json published{{"tarefa", "orvalis360"},
                         {"message", "m"},
                         {"detalhes", all_reports("2026-03-10T10:00:00+00:00", "2026-03-10T10:30:00+00:00")}};
  l::quorvel_consolidation_check(published, clock);
  EXPECT_EQ(published["status"], "success");

  // The reverse order: reports from 11:00 are newer than the 10:30 consolidation. The "geral"
  // entry itself is lowered from success to partial, along with the row's status and message.
  ordered_json stale_marker{{"tarefa", "orvalis360"},
                            {"message", "m"},
                            {"detalhes", all_reports("2026-03-10T11:00:00+00:00", "2026-03-10T10:30:00+00:00")}};
  l::quorvel_consolidation_check(stale_marker, clock);
  EXPECT_EQ(stale_marker["status"], "partial");
  EXPECT_EQ(stale_marker["message"], l::CONSOLIDATION_NOT_DONE);
  EXPECT_EQ(stale_marker["detalhes"]["geral"]["status"], "partial");

  // Copied after the check, so it starts as a success. The failed "equipes_perfil" entry must
  // override that, and as its own message is blank the row gets a fixed sentence.
  ordered_json profile = published;
  profile["detalhes"]["equipes_perfil"] = {{"status", "error"}, {"message", ""}, {"updated_at", "2026-03-10T11:30:00+00:00"}};
  l::quorvel_consolidation_check(profile, clock);
  EXPECT_EQ(profile["status"], "error");
  EXPECT_EQ(profile["message"], "Consolidação da carga completa não concluída.");
}

TEST(ControlFallback, RowsForClientsWithoutRunRows) {
  t::LoadClients db;
  db.add("alfa", "Alfa", true, true);
  db.add("beta", "Beta", true, true);
  db.own.exec("CREATE TABLE public.orvalis_360_controle (painel TEXT, base TEXT, report TEXT, quadrimestre TEXT, "
              "status TEXT, message TEXT, started_at TIMESTAMPTZ, finished_at TIMESTAMPTZ, last_success_at TIMESTAMPTZ, "
              "updated_at TIMESTAMPTZ)");
  db.own.exec("CREATE TABLE public.pbf_saude_controle (base TEXT, vigencia TEXT, etapa TEXT, status TEXT, message TEXT, "
              "started_at TIMESTAMPTZ, finished_at TIMESTAMPTZ, last_success_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)");
  // Bases appear with and without the leading underscore, and the last row has a NULL report,
  // which the rebuild must survive.
  db.own.exec("INSERT INTO public.orvalis_360_controle VALUES "
              "('tarnel_360', '_alfa', 'Resumo', 'Q1.2026', 'success', '', NULL, NULL, '2026-03-09 10:00+00', '2026-03-09 10:00+00'), "
              "('tarnel_360', '_alfa', 'fiscal', 'Q1.2026', 'running', 'Fiscal em execucao', NULL, NULL, NULL, '2026-03-09 11:00+00'), "
              "('tarnel_360', '_alfa', 'fiscal', 'Q3.2025', 'success', '', NULL, NULL, '2025-12-01 10:00+00', '2025-12-01 10:00+00'), "
              "('orvalis_360', 'beta', 'c1_mais_acesso', 'Q1.2026', 'success', '', NULL, NULL, '2026-03-08 10:00+00', '2026-03-08 10:00+00'), "
              "('orvalis_360', '_gama', 'c1_mais_acesso', 'Q1.2026', 'success', '', NULL, NULL, '2026-03-08 10:00+00', '2026-03-08 10:00+00'), "
              "('orvalis_360', 'beta', NULL, 'Q1.2026', 'success', '', NULL, NULL, NULL, '2026-03-08 12:00+00')");
  db.own.exec("INSERT INTO public.pbf_saude_controle VALUES "
              "('_beta', '202601', 'FAI', 'success', '', NULL, NULL, '2026-03-07 10:00+00', '2026-03-07 10:00+00'), "
              "('_alfa', '202601', 'FAI', 'error', 'falhou', NULL, NULL, NULL, '2026-03-07 09:00+00')");
  // Both spellings of each client are listed, as the controls use either. "_gama" is in neither
  // form, so its successful control gives no row.
  const std::set<std::string> eligible{"_alfa", "alfa", "_beta", "beta"};
  // The pair names a task and base to leave out, so Alfa's failed PBF stage is not rebuilt
  // although its control exists.
  auto rows = l::quorvel_control_fallback_rows({{"pbf_saude", "_alfa"}}, 500, eligible, noon());
  ASSERT_EQ(rows.size(), 3u);
  // newest first: Alfa's production panel, Beta's indicators, Beta's PBF
  EXPECT_EQ(rows[0]["tarefa"], "tarnel_360");
  // Q1.2026 was last written on 9 March 2026 and Q3.2025 on 1 December 2025, so the older
  // quarter's success is left out.
  EXPECT_EQ(rows[0]["periodo"], "Q1.2026");  // the most recently active quadrimestre only
  EXPECT_EQ(rows[0]["nome"], "Alfa");
  EXPECT_TRUE(rows[0]["id_execucao"].is_null());
  // Two Q1.2026 controls go in for Alfa, "Resumo" and "fiscal", but the details hold a single
  // entry.
  EXPECT_EQ(rows[0]["detalhes"].size(), 1u);
  EXPECT_EQ(rows[1]["tarefa"], "orvalis360");
  EXPECT_EQ(rows[1]["base"], "beta");
  EXPECT_EQ(rows[1]["status"], "partial");
  EXPECT_EQ(rows[1]["message"], "Controle local | Q1.2026");
  EXPECT_EQ(rows[2]["tarefa"], "pbf_saude");
  EXPECT_EQ(rows[2]["status"], "partial");
  EXPECT_EQ(rows[2]["message"], "Controle local PBF | 202601");
  // A limit of zero means no rows, not unlimited rows.
  EXPECT_TRUE(l::quorvel_control_fallback_rows({}, 0, eligible, noon()).empty());
  EXPECT_EQ(l::quorvel_control_fallback_rows({}, 1, eligible, noon()).size(), 1u);
}

// A PBF stage left running by a page-driven load whose tab closed is told on
// the board as a load that did not end once no batch has written for the
// silence limit; a stage written just now is a load under way.
TEST(ControlFallback, APbfStageNoBatchWroteForLongIsALoadThatDidNotEnd) {
  t::LoadClients db;
  db.add("alfa", "Alfa", true, true);
  db.add("beta", "Beta", true, true);
  db.own.exec("CREATE TABLE public.pbf_saude_controle (base TEXT, vigencia TEXT, etapa TEXT, status TEXT, message TEXT, "
              "started_at TIMESTAMPTZ, finished_at TIMESTAMPTZ, last_success_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)");
  // Both clients have the same stages and statuses; only the age of the last write differs, nine
  // minutes for Alfa and none for Beta.
  db.own.exec("INSERT INTO public.pbf_saude_controle VALUES "
              "('_alfa', '202601', 'RESET', 'success', '', NULL, NULL, NOW() - interval '20 minutes', NOW() - interval '20 minutes'), "
              "('_alfa', '202601', 'BENEFICIARIO', 'running', 'Lote 3', NULL, NULL, NULL, NOW() - interval '9 minutes'), "
              "('_beta', '202601', 'RESET', 'success', '', NULL, NULL, NOW() - interval '1 minute', NOW() - interval '1 minute'), "
              "('_beta', '202601', 'BENEFICIARIO', 'running', 'Lote 3', NULL, NULL, NULL, NOW())");
  const std::set<std::string> eligible{"_alfa", "alfa", "_beta", "beta"};
  std::map<std::string, ordered_json> by_base;
  for (auto& row : l::quorvel_control_fallback_rows({}, 500, eligible, l::system_clock()))
    by_base[row["base"].get<std::string>()] = row;
  // Checked before the lookups, because operator[] on a missing base would add an empty entry
  // instead of failing clearly.
  ASSERT_EQ(by_base.count("_alfa") + by_base.count("_beta"), 2u);
  EXPECT_EQ(by_base["_alfa"]["status"], "error");
  EXPECT_EQ(by_base["_alfa"]["message"],
            "A última carga desta vigência não terminou (etapa BENEFICIARIO interrompida): execute a carga novamente.");
  EXPECT_EQ(by_base["_beta"]["status"], "running");
}

// A report control left "running" is drawn by the one judgement of its
// load's life, not by its age: under the key of a live run, three hours
// silent, it is under way; under the key of a run whose process has ended,
// written a minute ago, it is interrupted in that end's words.
TEST(ControlFallback, ARunningControlIsToldByItsLoadsProcess) {
  t::LoadClients db;
  db.add("alfa", "Alfa", true, true);
  db.add("beta", "Beta", true, true);
  {
    // The table is built by the program's own schema code, as this test needs the carga_dona
    // column that the handmade table above lacks.
    quorvel::db::SchemaMigrationScope scope;
    quorvel::db::cursor(true, [](quorvel::db::Cursor& cur) { quorvel::indicators::ensure_update_control_table(cur); });
  }
  ASSERT_TRUE(t::own_database_up_past(quorvel::settings::PROCESS_SILENT_SECONDS));
  // Both runs belong to "_gama", so Alfa and Beta have no run row of their own and are tied to
  // these runs only through the load key in their controls.
  t::RunOfAProcess live("orvalis360", "Q1.2026", "_gama", "c1_mais_acesso");
  t::RunOfAProcess ended("orvalis360", "Q1.2026", "_gama", "c1_mais_acesso");
  ended.signed_seconds_ago(60);
  ended.end_process();
  // The ages work against the expected result: the live run's control is three hours and one
  // minute old, the ended run's only one minute. A rule based on age would get both wrong.
  for (const auto& [base, run, hours] : {std::tuple{"_alfa", live.id, 3}, std::tuple{"_beta", ended.id, 0}})
    quorvel::db::execute(
        "INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, started_at, message, "
        "updated_at, carga_dona) VALUES ($1, 'orvalis_360', 'c1_mais_acesso', 'Q1.2026', 'running', "
        "now() - make_interval(hours => $3) - interval '1 minute', 'Atualizacao iniciada', "
        "now() - make_interval(hours => $3) - interval '1 minute', $2)",
        {std::string(base), quorvel::indicators::new_load_key(run), hours});
  const std::set<std::string> eligible{"_alfa", "alfa", "_beta", "beta"};
  std::map<std::string, ordered_json> by_base;
  for (auto& row : l::quorvel_control_fallback_rows({}, 500, eligible, l::system_clock()))
    by_base[row["base"].get<std::string>()] = row;
  ASSERT_EQ(by_base.count("_alfa") + by_base.count("_beta"), 2u);
  // The verdict is read from the report's own entry in the details, not from the row's overall
  // status.
  EXPECT_EQ(by_base["_alfa"]["detalhes"]["c1_mais_acesso"]["status"], "running");
  EXPECT_EQ(by_base["_beta"]["detalhes"]["c1_mais_acesso"]["status"], "error");
  // The stored "Atualizacao iniciada" must give way to the wording for an ended process.
  EXPECT_EQ(by_base["_beta"]["detalhes"]["c1_mais_acesso"]["message"], quorvel::settings::ENDED_PROCESS_DISPLAY_MESSAGE);
}
