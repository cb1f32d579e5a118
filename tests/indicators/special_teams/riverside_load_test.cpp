// Riverside per-person reports loaded through the engine's request handler.
#include <gtest/gtest.h>

#include "indicators/engine/schema.hpp"
#include "indicators/engine/update_control.hpp"
#include "db/db.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

const std::string QUAD = "Q1.2026";

// Request body shared by the tests. With page_cache false it is posted to the scheduler as a load;
// the dashboard read at the end of the first test turns the flag on.
ordered_json carga(const std::string& report) {
  return {{"base", "_mun"},         {"quad", QUAD},          {"limit", 100},         {"last_id", 0},
          {"origem", "dashboard"}, {"populacaoIBGE", 20000}, {"page_cache", false}, {"report", report}};
}

}  // namespace

// The steps depend on each other: tables first, then the team profiles that decide which teams are
// riverside, then the C4 rows that R4 copies. The control record is checked after each load
// because it is what tells an empty success from a failure.
TEST(RiversideLoad, OneRequestPerReportWithItsControlRecord) {
  EngineWorld world;
  auto sched = world.app("scheduler");
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) {
      o::ensure_orvalis_linha_cuidado_table(cur, "_mun");
      o::ensure_orvalis_c3_table(cur, "_mun");
    });
  }
  // Team 0003 is riverside in the published profiles of the quadrimestre.
  db::cursor(true, [](db::Cursor& cur) {
    // Only profiles under "aplicados" are given here, one riverside and one ordinary family team.
    // The second shows that a team without the eSFR profile is left out of every count.
    o::set_update_control(cur, "_mun", "orvalis_360", "equipes_perfil", QUAD, "success", 0,
                          ordered_json{{"aplicados", {{"0003", "esfr_40"}, {"0001", "esf_40"}}}});
  });
  auto first = EngineWorld::post(*sched, "/orvalis360/carga-agendada", carga("r1_mais_acesso"));
  ASSERT_EQ(first.status, 200) << first.text;
  // One C4 row for each team, with different points, so that a row copied from the wrong team
  // would show in the result.
  world.own_exec(
      "INSERT INTO public.orvalis_360_linha_cuidado_mun (quadrimestre, report, report_label, competencia, "
      "competencia_label, mes, ano, competencia_fim, order_by, nu_ine, idade, pontos, elegivel_indicador) VALUES "
      "('Q1.2026', 'c4_diabetes', 'C4', '2026-04', '04/2026', 4, 2026, '2026-04-30', 1, '0003', 60, 35, TRUE), "
      "('Q1.2026', 'c4_diabetes', 'C4', '2026-04', '04/2026', 4, 2026, '2026-04-30', 2, '0001', 61, 20, TRUE)");
  // COALESCE is needed because joining a null message with || would make the whole text null and
  // hide the status too.
  auto controle = [&](const std::string& report) {
    return world.own_scalar("SELECT status || ' | ' || COALESCE(message, '') FROM public.orvalis_360_controle "
                            "WHERE base = '_mun' AND report = '" + report + "' AND quadrimestre = 'Q1.2026'");
  };
  // R1 derives no rows of its own. The load succeeds with zero rows, and its message says that it
  // follows C1.
  EXPECT_EQ(first.body["page_rows"], 0);
  EXPECT_EQ(controle("r1_mais_acesso"), "success | R1 acompanha o C1 (1 equipe(s) eSFR marcada(s)).");

  auto r4 = EngineWorld::post(*sched, "/orvalis360/carga-agendada", carga("r4_diabetes"));
  ASSERT_EQ(r4.status, 200) << r4.text;
  EXPECT_EQ(r4.body["page_rows"], 1);
  EXPECT_EQ(r4.body["processed_rows"], 1);
  EXPECT_EQ(controle("r4_diabetes"), "success | 1 linha(s) de 1 equipe(s) eSFR, derivadas do C correspondente.");
  // The 35 points are those of the C4 row of team 0003. The 20 points of team 0001 must not
  // appear.
  EXPECT_EQ(world.own_scalar("SELECT string_agg(nu_ine || ':' || pontos, ',') FROM public.orvalis_360_linha_cuidado_mun "
                             "WHERE report = 'r4_diabetes'"),
            "0003:35");

  // The riverside C3 rows lack the interval count: the load fails and keeps nothing.
  world.own_exec("ALTER TABLE public.orvalis_360_c3_mun DROP COLUMN IF EXISTS count_c3_fvdt_e_intervalo_dias");
  auto r3 = EngineWorld::post(*sched, "/orvalis360/carga-agendada", carga("r3_gestacao_puerperio"));
  // The derivation gives this case back as a message, and the request handler turns it into a
  // failure. The response puts the report's title in front, while the control record keeps the
  // bare message with status "error".
  EXPECT_EQ(r3.status, 500) << r3.text;
  EXPECT_EQ(r3.body["message"],
            "Erro ao processar R3 - Cuidado na gestação e puerpério pela eSFR: Aguardando nova carga do C "
            "correspondente (falta a contagem que o R usa).");
  EXPECT_EQ(controle("r3_gestacao_puerperio"),
            "error | Aguardando nova carga do C correspondente (falta a contagem que o R usa).");

  // The stored R4 rows are read back through the care-line dashboard.
  auto leitura = carga("r4_diabetes");
  leitura["page_cache"] = true;
  // Reading goes through a different app from loading and uses the same report key, so the rows
  // must be found by what the load stored.
  auto pub = world.app("public");
  auto lido = EngineWorld::post(*pub, "/orvalis360", leitura);
  EXPECT_EQ(lido.status, 200) << lido.text;
}

// A per-person load is whole on every call: its control counts the rows of
// that load only. One eSFR C4 row gives R4 one row, so the count stays 1
// however many times R4 is loaded.
TEST(RiversideLoad, EachLoadCountsOnlyItsOwnRows) {
  EngineWorld world;
  auto sched = world.app("scheduler");
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) { o::ensure_orvalis_linha_cuidado_table(cur, "_mun"); });
  }
  // Without this record no team would count as riverside and R4 would have nothing to derive.
  db::cursor(true, [](db::Cursor& cur) {
    o::set_update_control(cur, "_mun", "orvalis_360", "equipes_perfil", QUAD, "success", 0,
                          ordered_json{{"aplicados", {{"0003", "esfr_40"}}}});
  });
  world.own_exec(
      "INSERT INTO public.orvalis_360_linha_cuidado_mun (quadrimestre, report, report_label, competencia, "
      "competencia_label, mes, ano, competencia_fim, order_by, nu_ine, idade, pontos, elegivel_indicador) VALUES "
      "('Q1.2026', 'c4_diabetes', 'C4', '2026-04', '04/2026', 4, 2026, '2026-04-30', 1, '0003', 60, 35, TRUE)");
  // If the loads added up, the second pass would already report 2. The pass number is printed on
  // failure to show where the count began to drift.
  for (int load = 1; load <= 3; ++load) {
    auto r4 = EngineWorld::post(*sched, "/orvalis360/carga-agendada", carga("r4_diabetes"));
    ASSERT_EQ(r4.status, 200) << r4.text;
    EXPECT_EQ(r4.body["processed_rows"], 1) << load;
    EXPECT_EQ(world.own_scalar("SELECT status || ' ' || rows_processed FROM public.orvalis_360_controle WHERE base = "
                               "'_mun' AND report = 'r4_diabetes' AND quadrimestre = 'Q1.2026'"),
              "success 1")
        << load;
  }
}
