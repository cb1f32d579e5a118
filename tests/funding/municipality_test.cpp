// The funding figures of a small municipality, worked out by hand from the
// funding rules and compared with what the snapshot and the rules give.
//
// Vila Serena, stratum 2 (set by hand), quadrimestre Q3.2025: its first month
// 202509 falls under the quality table of 202508.
//
//   team  group    profile (why)                          CI      CII              CIII
//   0001  eSF/eAP  esf_40 (type 70)                       16000   9.0 otimo 8000   6.0 bom 6000
//   0002  eSB      esb_ii_quil (operator's choice)        10596   -                8.0 otimo 4900.50
//   0003  eMulti   emulti_estrategica (estimate)          12000   -                7.5 bom 2250
//   0004  eCR      ecr_ii (confirmed answer)              28000   -                2.5 regular 1750
//   0005  eSF/eAP  excluded from the calculation
//   0006  eSF/eAP  eap_30 (type 76)                       9600    7.0 bom 3100 *   2.51 suficiente 2000
//   * the operator's override of eap_30 "bom": R$ 3.100,00 instead of 3000.
//
// Month total: 30000 + 15496.50 + 14250 + 29750 + 14700 = 104196.50.
// Team 0001 is suspended in full (total_sisab) in 2025-10, which marks Q3.2025
// stale; the snapshot rebuilds it in the request.
#include <gtest/gtest.h>

#include "funding/base_forms.hpp"
#include "funding/exclusions.hpp"
#include "funding/freshness.hpp"
#include "funding/money.hpp"
#include "funding/periods.hpp"
#include "funding/reference_values.hpp"
#include "funding/snapshot.hpp"
#include "funding/stratum.hpp"
#include "funding/suspensions.hpp"
#include "funding/team_profiles.hpp"
#include "funding/value_tables.hpp"
#include "support/funding_world.hpp"
#include "teams/team_types.hpp"

namespace fin = quorvel::funding;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

Json equipe(const std::string& ine, const std::string& nome, const std::string& tipo, const char* indicador,
            const Json& nota_c2, const Json& nota_c3) {
  return {{"nu_ine", ine},           {"no_equipe", nome},       {"tipo_equipe", tipo},
          {"indicadores", {{indicador, Json::object()}}}, {"nota_c2", nota_c2}, {"nota_c3", nota_c3}};
}

Json equipes() {
  return Json::array({
      equipe("0001", "ESF CENTRO", "70", "c1_mais_acesso", 9.0, 6.0),
      equipe("0002", "ESB QUILOMBO", "71", "b1_primeira_consulta", nullptr, 8.0),
      equipe("0003", "EMULTI NORTE", "72", "m1_media_atendimentos", nullptr, 7.5),
      equipe("0004", "ECR CENTRO", "73", "cr1_mais_acesso", nullptr, "2.5"),
      equipe("0005", "ESF SUL", "70", "c1_mais_acesso", 9.5, 9.5),
      equipe("0006", "EAP RIO", "76", "c1_mais_acesso", 7.0, 2.51),
  });
}

// A load publication as the engine makes it: each team's profile under the
// operator settings of the moment, recorded in the payload.
Json publish(db::Cursor& cur, const std::string& base) {
  cur.execute("SELECT equipes_perfil FROM public.cd_clientes WHERE base = $1", {fin::without_leading_underscores(base)});
  const Json respostas = quorvel::teams::ler_respostas(cur.fetchone()->at("equipes_perfil"));
  const Json enquadramentos = fin::finance_enquadramentos(base);
  Json teams = Json::array();
  Json aplicados = Json::object();
  for (Json team : equipes()) {
    const Json decision = fin::finance_team_profile(team, fin::finance_team_group(team), enquadramentos, respostas);
    team["perfil_aplicado"] = decision["key"];
    team["perfil_confirmado"] = decision.value("confirmado_pelo_operador", false);
    aplicados[team["nu_ine"].get<std::string>()] = decision["key"];
    teams.push_back(team);
  }
  return {{"equipes", teams}, {"perfis_aplicados", aplicados}, {"enquadramentos_aplicados", enquadramentos}};
}

struct Figure {
  std::string key;
  double ci, cii, ciii;
};

class FundingMunicipality : public quorvel::testing::FundingDb {};

TEST_F(FundingMunicipality, SnapshotAndRulesGiveTheHandComputedFigures) {
  cliente("vilaserena", "", 21000);
  own->exec(R"(UPDATE public.cd_clientes SET equipes_perfil = '{"0004": "ecr_ii"}' WHERE base = 'vilaserena')");
  geral("_vilaserena", "Q3.2025", {{"regra_versao", 9}, {"equipes", equipes()}}, "2025-10-01 10:00+00");
  engine->publish = [](db::Cursor& cur, const std::string& base, const std::string&) { return publish(cur, base); };

  fin::finance_save_estrato("vilaserena", "2", "ana");
  fin::finance_save_reference_value("vilaserena", "eap_30", "bom", "R$ 3.100,00", "ana");
  fin::finance_save_enquadramento("vilaserena", "0002", "esb_ii_quil", "esb", "ESB QUILOMBO", "ana");
  // The stored load was frozen with the estimate that applied before the choice.
  EXPECT_EQ(stored("_vilaserena", "Q3.2025")["perfis_aplicados"]["0002"], "esb_i_quil");
  fin::finance_confirm_profile("vilaserena", "0005", "nao_calcular");
  fin::finance_save_suspensao("vilaserena", "0001", "2025-10", "total_sisab", "ana");
  EXPECT_EQ(stored("_vilaserena", "Q3.2025")["regra_versao"], 0);

  const Json snapshot = fin::finance_snapshot(
      {{"base", "vilaserena"}, {"base_suffix", "_vilaserena"}, {"quad_atual", "Q3.2025"}, {"co_ibge", ""}});
  ASSERT_EQ(engine->taken().size(), 1u);
  EXPECT_EQ(engine->taken()[0].populacao, 21000);
  EXPECT_EQ(snapshot["regra_versao_geral"], 10);
  EXPECT_EQ(snapshot["excluded_ines"], Json::array({"0005"}));
  EXPECT_FALSE(fin::finance_geral_desatualizado(snapshot));

  const Json& payload = snapshot["payload"];
  const std::string competencia = fin::competencia_inicial_do_quad(snapshot["period"]);
  ASSERT_EQ(competencia, "202509");
  const Json values = fin::finance_values_for(snapshot["base"], competencia);
  const Json componente_i = fin::finance_componente_i(snapshot["base"], snapshot["co_ibge"]);
  EXPECT_EQ(componente_i["estrato"], 2);
  const auto excluded = fin::_finance_snapshot_excluded_ines(snapshot);

  std::map<std::string, Figure> figures;
  std::vector<std::string> pending;
  for (const auto& team : payload["equipes"]) {
    const std::string ine = team["nu_ine"];
    if (std::find(excluded.begin(), excluded.end(), ine) != excluded.end()) continue;
    const std::string group = fin::finance_team_group(team);
    const Json decision = fin::finance_applied_team_profile(team, group, payload);
    if (decision["pending_modality"] == true) {
      pending.push_back(ine);
      continue;
    }
    const std::string key = decision["key"];
    Figure f{key, componente_i["valores"][key]["valor"].get<double>(), 0.0, 0.0};
    f.ciii = values[key][fin::finance_concept(team["nota_c3"], 3)].get<double>();
    const bool with_ii = std::find(fin::GRUPOS_COM_COMPONENTE_II.begin(), fin::GRUPOS_COM_COMPONENTE_II.end(),
                                   group) != fin::GRUPOS_COM_COMPONENTE_II.end();
    if (with_ii && fin::finance_profile(key)->component_ii)
      f.cii = values[key][fin::finance_concept(team["nota_c2"], 2)].get<double>();
    figures[ine] = f;
  }

  EXPECT_TRUE(pending.empty());
  const std::map<std::string, std::tuple<std::string, double, double, double>> expected = {
      {"0001", {"esf_40", 16000, 8000, 6000}},
      {"0002", {"esb_ii_quil", 10596, 0, 4900.50}},
      {"0003", {"emulti_estrategica", 12000, 0, 2250}},
      {"0004", {"ecr_ii", 28000, 0, 1750}},
      {"0006", {"eap_30", 9600, 3100, 2000}},
  };
  ASSERT_EQ(figures.size(), expected.size());
  double total = 0.0;
  for (const auto& [ine, want] : expected) {
    SCOPED_TRACE(ine);
    const Figure& got = figures.at(ine);
    EXPECT_EQ(got.key, std::get<0>(want));
    EXPECT_EQ(got.ci, std::get<1>(want));
    EXPECT_EQ(got.cii, std::get<2>(want));
    EXPECT_EQ(got.ciii, std::get<3>(want));
    total += got.ci + got.cii + got.ciii;
  }
  EXPECT_EQ(fin::finance_money(total), "R$ 104.196,50");

  const Json suspensions = fin::finance_suspensoes(snapshot["base"]);
  EXPECT_EQ(suspensions["0001"]["2025-10"]["percentual"], 100.0);
  EXPECT_EQ(suspensions["0001"]["2025-10"]["tipo"], "total");
  EXPECT_EQ(suspensions.size(), 1u);
}

}  // namespace
