// The funding projections of a small municipality, worked out by hand.
//
// Rio Claro, stratum 2 (set by hand), quadrimestre Q3.2025; the months fall
// under the quality table of 202508 (esf_40: otimo 8000, bom 6000; Component
// I of esf_40 in stratum 2: 16000).
//
//   0001 ESF CENTRO (type 70, esf_40): Component II nota 7.2 of 10 -> bom;
//        C1 3.0 of 5 + C2 3.1 of 5 = 6.1 of 10 -> bom.
//        Months: 2025-09 C1 Ótimo, C2 Bom -> 5 + 3.75 = 8.75 of 10 -> otimo;
//                2025-10 C1 Bom, C2 Regular -> 3.75 + 1.25 = 5.0 -> bom.
//        2025-09: 16000 + 8000 = 24000, ceiling 24000.
//        2025-10: 16000 + 6000 = 22000 less 25 % (stored as 202510; the
//        10 % stored as 2025-10 is the smaller) = 16500 (I 12000, III 4500).
//   0002 ECR CENTRO (type 73): modality not confirmed -> nothing is paid.
#include "funding/projection.hpp"

#include <gtest/gtest.h>

#include "funding/snapshot.hpp"
#include "funding/stratum.hpp"
#include "funding/team_profiles.hpp"
#include "support/funding_world.hpp"

namespace fin = quorvel::funding;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

Json equipes() {
  return Json::parse(R"([
    {"nu_ine": "0001", "no_equipe": "ESF CENTRO", "tipo_equipe": "70", "no_unidade_saude": "UBS CENTRO",
     "indicadores": {"cad_acomp": {"nota": 7.2, "nota_max": 10},
                     "c1_mais_acesso": {"nota": 3.0, "nota_max": 5},
                     "c2_cuidado_infantil": {"nota": 3.1, "nota_max": 5}}},
    {"nu_ine": "0002", "no_equipe": "ECR CENTRO", "tipo_equipe": "73",
     "indicadores": {"cr1_mais_acesso": {"nota": 2, "nota_max": 2}}}])");
}

Json month_row(const std::string& competencia, const std::string& classe) {
  return {{"nu_ine", "0001"}, {"competencia", competencia}, {"classificacao", classe}};
}

class FundingProjection : public quorvel::testing::FundingDb {
protected:
  void SetUp() override {
    FundingDb::SetUp();
    own->exec("DELETE FROM public.quorvel_dashboard_summary_cache;");
    cliente("rioclaro");
    fin::finance_save_estrato("rioclaro", "2", "ana");
    geral("_rioclaro", "Q3.2025", {{"regra_versao", 10}, {"equipes", equipes()}}, "2025-12-01 10:00+00");
    geral("_rioclaro", "Q2.2025", {{"regra_versao", 10}, {"equipes", Json::array({equipes()[0]})}},
          "2025-08-01 10:00+00");
    resumo("c1_mais_acesso", {month_row("2025-09", "Ótimo"), month_row("2025-10", "Bom")});
    resumo("c2_cuidado_infantil", {month_row("2025-09", "Bom"), month_row("2025-10", "Regular")});
    own->exec(
        "INSERT INTO public.orvalis_360_suspensao (base, nu_ine, competencia, codigo, percentual) VALUES"
        " ('rioclaro', '0001', '202510', '', 25), ('rioclaro', '0001', '2025-10', '', 10)");
  }
  static void resumo(const std::string& report, const Json& data) {
    db::execute(
        "INSERT INTO public.quorvel_dashboard_summary_cache (area, base, period, report, scope_key, payload)"
        " VALUES ('orvalis_360', '_rioclaro', 'Q3.2025', $1, 'all', $2::jsonb)",
        {report, db::json_param({{"data", data}})});
  }
  static Json snapshot(bool refresh = true) {
    return fin::finance_snapshot({{"base", "rioclaro"}, {"base_suffix", "_rioclaro"}, {"quad_atual", "Q3.2025"}},
                                 refresh);
  }
  static const Json& row_of(const Json& projection, const std::string& ine) {
    for (const auto& r : projection["rows"])
      if (r["ine"] == ine) return r;
    throw std::runtime_error("no row for " + ine);
  }
};

TEST_F(FundingProjection, MonthByMonth) {
  const Json m = fin::finance_monthly_projection(snapshot());
  ASSERT_EQ(m["available"], true) << m.dump();
  EXPECT_EQ(m["months"], Json::parse(R"([{"competencia":"2025-09","label":"09/2025"},
                                          {"competencia":"2025-10","label":"10/2025"}])"));
  const Json& esf = row_of(m, "0001");
  EXPECT_EQ(esf["profile_key"], "esf_40");
  ASSERT_EQ(esf["months"].size(), 2u);
  const Json& sep = esf["months"][0];
  EXPECT_EQ(sep["concept_iii"], "otimo");
  EXPECT_EQ(sep["score_iii"], 8.75);
  EXPECT_EQ(sep["max_iii"], 10.0);
  EXPECT_EQ(sep["concept_ii"], "");  // no Component II month figures for this team
  EXPECT_EQ(sep["score_ii"], nullptr);
  EXPECT_EQ(sep["paid_i"], 16000.0);
  EXPECT_EQ(sep["paid_iii"], 8000.0);
  EXPECT_EQ(sep["paid"], 24000.0);
  EXPECT_EQ(sep["optimum"], 24000.0);
  const Json& oct = esf["months"][1];
  EXPECT_EQ(oct["concept_iii"], "bom");
  EXPECT_EQ(oct["suspensao_pct"], 25.0);
  EXPECT_EQ(oct["suspensao_valor"], 5500.0);
  EXPECT_EQ(oct["paid_i"], 12000.0);
  EXPECT_EQ(oct["paid_iii"], 4500.0);
  EXPECT_EQ(oct["paid"], 16500.0);
  EXPECT_EQ(oct["optimum"], 24000.0);
  EXPECT_EQ(esf["paid_total"], 40500.0);
  EXPECT_EQ(esf["optimum_total"], 48000.0);
  EXPECT_EQ(esf["gap_total"], 7500.0);

  const Json& ecr = row_of(m, "0002");
  for (const auto& month : ecr["months"]) {
    EXPECT_EQ(month["paid"], 0.0);
    EXPECT_EQ(month["optimum"], 0.0);
    EXPECT_EQ(month["concept_iii"], "");
  }
  EXPECT_EQ(m["paid_total"], 40500.0);
  EXPECT_EQ(m["optimum_total"], 48000.0);
  EXPECT_EQ(m["gap_total"], 7500.0);
  EXPECT_EQ(m["achieved_pct"], 84.4);
  EXPECT_FALSE(m.contains("reason"));
}

TEST_F(FundingProjection, QuadrimesterRowsTakeTheMonthlySums) {
  const Json p = fin::finance_projection(snapshot());
  EXPECT_FALSE(p.contains("available"));  // the complete form of the default mode
  const Json& esf = row_of(p, "0001");
  EXPECT_EQ(esf["unidade"], "UBS CENTRO");  // the unit the engine's team record names
  EXPECT_EQ(esf["component_ii"], "bom");
  EXPECT_EQ(esf["component_iii"], "bom");
  EXPECT_EQ(esf["component_iii_score"], 6.1);
  EXPECT_EQ(esf["paid_month_rate"], 12000.0);  // concept pass: 6000 + 6000
  EXPECT_EQ(esf["optimum_month_rate"], 16000.0);
  EXPECT_EQ(esf["monthly_source"], "mensal");
  EXPECT_EQ(esf["paid_i"], 28000.0);
  EXPECT_EQ(esf["paid_ii"], 0.0);
  EXPECT_EQ(esf["paid_iii"], 12500.0);
  EXPECT_EQ(esf["paid_total"], 40500.0);
  EXPECT_EQ(esf["optimum_total"], 48000.0);
  EXPECT_EQ(esf["optimum_i"], 28000.0);
  EXPECT_EQ(esf["optimum_ii"], 0.0);
  EXPECT_EQ(esf["optimum_iii"], 20000.0);
  EXPECT_EQ(esf["gap_total"], 7500.0);
  EXPECT_EQ(esf["achieved_pct"], 84.4);
  EXPECT_EQ(esf["months_count"], 2);

  const Json& ecr = row_of(p, "0002");
  EXPECT_EQ(ecr["component_iii_status"], "modalidade_nao_confirmada");
  EXPECT_EQ(ecr["component_iii_motivo"], std::string(fin::MOTIVO_SEM_MODALIDADE));
  EXPECT_EQ(ecr["component_iii"], "");
  EXPECT_EQ(ecr["paid_total"], 0.0);

  EXPECT_EQ(p["paid_total"], 40500.0);
  EXPECT_EQ(p["optimum_total"], 48000.0);
  EXPECT_EQ(p["gap_total"], 7500.0);
  EXPECT_EQ(p["achieved_pct"], 84.4);
  EXPECT_EQ(p["team_count"], 2);
  EXPECT_EQ(p["concept_counts"], Json::parse(R"({"otimo":0,"bom":1,"suficiente":0,"regular":0})"));
  ASSERT_EQ(p["groups"].size(), 2u);
  EXPECT_EQ(p["groups"][0]["group"], "esf_eap");
  EXPECT_EQ(p["groups"][0]["paid"], 40500.0);
  EXPECT_EQ(p["groups"][1]["group"], "ecr");
  EXPECT_EQ(p["groups"][1]["teams"], 1);
}

TEST_F(FundingProjection, QuickModeAnswersFromCachesOrSaysWhy) {
  // The eCR team's summary and the team cache are not cached: the monthly
  // projection is pending and its preparation is asked for.
  Json p = fin::finance_projection(snapshot(false), nullptr, false);
  EXPECT_EQ(p["available"], false);
  EXPECT_EQ(p["reason"], "cache_mensal_pendente");
  EXPECT_EQ(p["cache_refresh_pending"], true);
  EXPECT_FALSE(preparer->take().empty());

  Json stale = snapshot(false);
  stale["geral_refresh_pending"] = true;
  p = fin::finance_projection(stale, nullptr, false);
  EXPECT_EQ(p["reason"], "cache_geral_desatualizado");
  EXPECT_EQ(preparer->take(), (std::vector<std::pair<std::string, std::string>>{{"_rioclaro", "Q3.2025"}}));
  EXPECT_EQ(fin::finance_monthly_projection(stale, nullptr, false)["reason"], "cache_geral_desatualizado");

  Json all_out = snapshot();
  all_out["excluded_ines"] = {"0001", "0002"};
  p = fin::finance_projection(all_out, nullptr, false);
  EXPECT_EQ(p["available"], true);
  EXPECT_EQ(p["reason"], "");
  EXPECT_EQ(p["excluded_rows"].size(), 2u);
  EXPECT_EQ(p["rows"], Json::array());
  const Json m = fin::finance_monthly_projection(all_out);
  EXPECT_EQ(m["available"], true);
  EXPECT_EQ(m["rows"], Json::array());

  Json sem_base = snapshot();
  sem_base["base"] = "";
  EXPECT_EQ(fin::finance_projection(sem_base, nullptr, false)["reason"], "sem base");
}

TEST_F(FundingProjection, EngineUnavailableStopsTheMonthlyFigures) {
  const Json s = snapshot();
  fin::install_orvalis(nullptr);
  EXPECT_EQ(fin::finance_monthly_projection(s)["reason"], "regras de pontuação indisponíveis");
}

TEST_F(FundingProjection, TrendOfTheLatestQuadrimestres) {
  const Json trend = fin::finance_trend(snapshot());
  ASSERT_EQ(trend.size(), 2u);
  EXPECT_EQ(trend[0]["quadrimestre"], "Q2.2025");
  // No monthly summaries for Q2.2025: the concept pass stands (6000 + 6000 of 8000 + 8000).
  EXPECT_EQ(trend[0]["paid_total"], 12000.0);
  EXPECT_EQ(trend[0]["optimum_total"], 16000.0);
  EXPECT_EQ(trend[0]["team_count"], 1);
  EXPECT_EQ(trend[1]["quadrimestre"], "Q3.2025");
  EXPECT_EQ(trend[1]["paid_total"], 40500.0);
  EXPECT_EQ(trend[1]["team_count"], 2);
  EXPECT_EQ(fin::finance_trend(Json::object()), Json::array());
}

// One report truncated and loaded again on its own: the funding read after
// the reload is the one before the truncation, though the overall row the
// truncated period was read from still carries the current rule version.
TEST_F(FundingProjection, AReportReloadedAfterItsTruncationCountsAgainInTheFunding) {
  // The engine of this client: the overall payload of what is loaded, signed
  // with the number of Component II loads so far (its update control).
  bool loaded = true;
  int loads = 1;
  engine->publish = [&](db::Cursor&, const std::string&, const std::string&) {
    Json team = equipes()[0];
    if (!loaded) team["indicadores"].erase("cad_acomp");
    return Json{{"equipes", Json::array({team})}};
  };
  engine->signature = [&](const std::string&, const std::string&, long long) {
    return loads ? Json{{"cad_acomp", {{"status", "success"}, {"carga", loads}}}} : Json::object();
  };
  const auto paid = [&] {
    const Json s = fin::finance_snapshot({{"base", "rioclaro"}, {"base_suffix", "_rioclaro"}, {"quad_atual", "Q2.2025"}});
    for (const auto& q : fin::finance_trend(s))
      if (q["quadrimestre"] == "Q2.2025") return q["paid_total"];
    return Json();
  };
  geral("_rioclaro", "Q2.2025", {{"regra_versao", 10}, {"equipes", Json::array({equipes()[0]})}},
        "2025-08-01 10:00+00", engine->signature("", "", 0));
  // No monthly summaries of Q2.2025: the concept pass, 6000 + 6000.
  const Json before = paid();
  EXPECT_EQ(before, 12000.0);
  EXPECT_TRUE(engine->taken().empty());

  // Truncated: Component II and its control are gone, and the overall page
  // rebuilt the row.
  loaded = false;
  loads = 0;
  db::execute("DELETE FROM public.orvalis_360_geral_cache WHERE base = '_rioclaro' AND quadrimestre = 'Q2.2025'");
  {
    auto conn = db::connect();
    db::Cursor cur(*conn);
    engine->get_orvalis_geral_dashboard_cached(cur, "_rioclaro", "Q2.2025", false, 0);
    conn->commit();
  }
  EXPECT_EQ(paid(), 6000.0);  // without Component II, the quality component's bom alone
  EXPECT_EQ(engine->taken().size(), 1u);  // that row stands for the controls as they are

  // Component II loaded again alone: the row no longer stands for the
  // controls and the funding is read from a new overall payload.
  loaded = true;
  loads = 2;
  EXPECT_EQ(paid(), before);
  EXPECT_EQ(engine->taken().size(), 2u);
  EXPECT_EQ(paid(), before);
  EXPECT_EQ(engine->taken().size(), 2u);

  // Without a rebuild in the request, the row that lost its signature is
  // pending and handed to the preparer.
  loads = 3;
  preparer->take();
  const Json quick =
      fin::finance_snapshot({{"base", "rioclaro"}, {"base_suffix", "_rioclaro"}, {"quad_atual", "Q2.2025"}}, false);
  EXPECT_EQ(quick["geral_refresh_pending"], true);
  EXPECT_EQ(preparer->take(), (std::vector<std::pair<std::string, std::string>>{{"_rioclaro", "Q2.2025"}}));
  EXPECT_EQ(engine->taken().size(), 2u);
}

TEST_F(FundingProjection, RiversideAccessIsClassedFromItsOwnMonthlyResults) {
  // R1 under the NT 12/2026 criterion: 72 is above the access band (Regular),
  // 70 and 50.5 are Ótimo; a month without a denominator gives no class. The
  // six riverside weights sum to 10, so R1 alone earns 0.25 or 1 of 10.
  Json s = snapshot();
  s["payload"]["equipes"].push_back(Json::parse(R"({
    "nu_ine": "0003", "no_equipe": "ESFR RIO", "tipo_equipe": "70",
    "indicadores": {"r1_mais_acesso": {"nota": 0.5, "nota_max": 1, "detalhes": {
      "criterio_quadrimestre": "media_resultados_mensais_validos_nt12_2026",
      "mensal": [{"competencia": "2025-09", "percentual": 72, "denominador": 10},
                 {"competencia": "2025-10", "percentual": 70, "denominador": 10},
                 {"competencia": "2025-11", "percentual": 50.5, "denominador": 4},
                 {"competencia": "2025-12", "percentual": 90, "denominador": 0}]}}}})"));
  const Json m = fin::finance_monthly_projection(s);
  ASSERT_EQ(m["available"], true) << m.dump();
  const Json& esfr = row_of(m, "0003");
  EXPECT_EQ(esfr["group"], "esfr");
  ASSERT_EQ(esfr["months"].size(), 3u);  // 2025-12 has no usable result and no other data
  const double expected[] = {0.25, 1.0, 1.0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(esfr["months"][i]["score_iii"], expected[i]) << i;
    EXPECT_EQ(esfr["months"][i]["max_iii"], 10.0);
    EXPECT_EQ(esfr["months"][i]["concept_iii"], "regular");
  }
  // The ESF team gets a record for the new month too, with Component I only.
  const Json& esf = row_of(m, "0001");
  ASSERT_EQ(esf["months"].size(), 3u);
  EXPECT_EQ(esf["months"][2]["concept_iii"], "");
  EXPECT_EQ(esf["months"][2]["paid"], 16000.0);
  EXPECT_EQ(esf["months"][2]["optimum"], 16000.0);
}

TEST(FundingMonthLabel, WritesMonthSlashYearOnlyForTheDashedForm) {
  EXPECT_EQ(fin::_month_label("2026-05"), "05/2026");
  EXPECT_EQ(fin::_month_label("202605"), "202605");
  EXPECT_EQ(fin::_month_label("2026/05"), "2026/05");
  EXPECT_EQ(fin::_month_label(nullptr), "");
}

}  // namespace
