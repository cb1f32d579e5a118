// Team families, report entries and the team part of the overall dashboard.
#include "indicators/team_catalogue/team_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace o = quorvel::indicators;
using Json = nlohmann::ordered_json;

// The family comes from the profile first: an applied profile beats the plain one, and a plain one
// beats the stored family. With "perfil" esfr_40 and "familia" esf the answer is esfr.
TEST(TeamFamilies, ProfileWinsThenPublishedTypeFallbacks) {
  // The stored family is returned as it is, blanks included, and an entry with nothing to go on
  // gives empty text.
  const std::vector<std::tuple<Json, const char*>> por_perfil = {
      {{{"familia", "esf"}, {"perfil", "esfr_40"}}, "esfr"},
      {{{"perfil_aplicado", {{"chave", "eap_20"}}}, {"perfil", "esf_40"}}, "eap"},
      {{{"familia", " esf "}}, " esf "},
      {Json::object(), ""},
      {{{"perfil", "ecr_ii"}, {"familia", "esf"}}, "ecr"},
  };
  for (const auto& [e, f] : por_perfil) EXPECT_EQ(o::familia(e), f) << e.dump();
  // The published type may be a code, as text or number, or a label; case and outer blanks do not
  // matter. A label that is not recognised, such as "e-SB" with its hyphen, becomes nao_prevista,
  // while an empty or null type stays empty.
  const std::vector<std::tuple<Json, const char*>> publicadas = {
      {"70", "esf"}, {"eSFR 40h", "esfr"}, {"eCR II", "ecr"}, {"eSB", "esb"}, {" esb ", "esb"},
      {"e-SB", "nao_prevista"}, {"Equipe X", "nao_prevista"}, {"", ""}, {nullptr, ""}, {74, "eapp"},
  };
  for (const auto& [tipo, f] : publicadas) EXPECT_EQ(o::_familia_publicada({{"tipo_equipe", tipo}}), f) << tipo.dump();
  EXPECT_EQ(o::chaves("esfr").size(), 6u);
  EXPECT_EQ(o::chaves("ecr").size(), 4u);
  // Families without a catalogue here give no keys and no error.
  for (const char* f : {"esf", "", "nao_prevista"}) EXPECT_TRUE(o::chaves(f).empty()) << f;
  EXPECT_EQ(o::_definicoes("esfr").size(), 6u);
  EXPECT_TRUE(o::_definicoes("emulti").empty());
  for (const auto& d : o::_definicoes("eapp")) EXPECT_EQ(d["label"], d["full_label"]);

  const Json ribeirinha = {{"perfil", "esfr_40"}}, esf = {{"familia", "esf"}}, eap = {{"perfil", "eap_30"}},
             bucal = {{"familia", "esb"}};
  EXPECT_TRUE(o::equipe_do_relatorio(ribeirinha, "cad_acomp"));
  EXPECT_TRUE(o::equipe_do_relatorio(esf, "cad_acomp"));
  EXPECT_TRUE(o::equipe_do_relatorio(eap, "cad_acomp"));
  // The registration report covers riverside, esf and eap teams but not oral health teams.
  EXPECT_FALSE(o::equipe_do_relatorio(bucal, "cad_acomp"));
  // The function says no to C1 even for an esf team, so a false answer does not mean that the team
  // lacks the indicator.
  EXPECT_FALSE(o::equipe_do_relatorio(esf, "c1_mais_acesso"));
  EXPECT_TRUE(o::equipe_do_relatorio(ribeirinha, "r1_mais_acesso"));
  EXPECT_FALSE(o::equipe_do_relatorio(ribeirinha, "p1_mais_acesso"));
}

TEST(TeamFamilies, TeamsWithoutDataOfAReport) {
  // One esf team stands among three riverside ones and must drop out for an R2 report; 0007 brings
  // an old message that has to be replaced.
  const Json rol = Json::array({{{"nu_ine", "0003"}, {"perfil", "esfr_40"}, {"no_equipe", "Rio"}},
                                {{"nu_ine", "0001"}, {"familia", "esf"}},
                                {{"nu_ine", "0007"}, {"perfil", "esfr_40"}, {"mensagem", "velha"}},
                                {{"nu_ine", "0008"}, {"perfil", "esfr_40"}}});
  const auto todos = o::sem_dados_do_relatorio(rol, "r2_cuidado_infantil", Json::array());
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[0]["no_equipe"], "Rio");
  EXPECT_EQ(todos[1]["mensagem"], o::SEM_DADOS);
  // 0003 is evaluated (blanks around its INE); 0007 has only a zero denominator.
  const Json dados = Json::array({{{"nu_ine", " 0003 "}, {"denominador", "4"}},
                                  {{"nu_ine", "0007"}, {"denominador", 0}},
                                  {{"nu_ine", "008"}, {"denominador", 5}}});
  // INEs are trimmed but not padded: " 0003 " matches the roster, while "008" matches nothing and
  // leaves 0008 in the list. The text "4" counts as a positive denominator.
  const auto sem = o::sem_dados_do_relatorio(rol, "r2_cuidado_infantil", dados);
  ASSERT_EQ(sem.size(), 2u);
  EXPECT_EQ(sem[0]["nu_ine"], "0007");
  EXPECT_EQ(sem[1]["nu_ine"], "0008");
  // The bad denominator throws even though its row names no team.
  EXPECT_THROW(o::sem_dados_do_relatorio(rol, "r2_cuidado_infantil", Json::array({{{"denominador", "x"}}})),
               std::invalid_argument);
}

namespace {

// Three evaluated teams with uneven data on purpose: 0001 has blanks around its INE, 0005 has no
// family, a score given as text and an indicator waiting for its load. Riverside and oral health
// teams are missing, so they can only come from the roster.
Json payload_geral() {
  return {{"status", true},
          {"report", "geral"},
          {"indicadores", Json::array({{{"key", "c1_mais_acesso"}, {"nota_max", 1}, {"label", "C1"}},
                                       {{"key", "c2_cuidado_infantil"}, {"nota_max", 2}},
                                       {{"key", "b1_primeira_consulta"}, {"nota_max", 1}},
                                       {{"key", "m1_media_atendimentos"}, {"nota_max", 1}},
                                       {{"key", "cad_acomp"}, {"nota_max", 2}}})},
          {"esfr", nullptr},
          {"especiais", Json::object()},
          {"equipes",
           Json::array(
               {{{"nu_ine", " 0001 "},
                 {"no_equipe", "Alfa"},
                 {"familia", "esf"},
                 {"indicadores",
                  {{"c1_mais_acesso", {{"nota", 0.8}, {"classificacao", "Bom"}}},
                   {"c2_cuidado_infantil", {{"nota", 1.5}, {"classificacao", "Ótimo"}}}}},
                 {"indicadores_presentes", 2},
                 {"nota_geral", 2.3}},
                {{"nu_ine", "0002"},
                 {"no_equipe", "Beta"},
                 {"familia", "esf"},
                 {"indicadores", {{"c1_mais_acesso", {{"nota", 1}, {"classificacao", "Ótimo"}}}}},
                 {"indicadores_presentes", 1},
                 {"nota_geral", 1}},
                {{"nu_ine", "0005"},
                 {"no_equipe", "Prisional"},
                 {"indicadores",
                  {{"p1_mais_acesso", {{"nota", 0.9}, {"percentual", 90}, {"classificacao", "Ótimo"}}},
                   {"p2_gestacao", {{"nota", "0.4"}, {"percentual", 40}, {"classificacao", "Suficiente"}}}}},
                 {"indicadores_pendentes", Json::array({"p3_hipertensao_diabetes"})},
                 {"nota_componente_iii", nullptr},
                 {"indicadores_presentes", 2},
                 {"nota_geral", 1.3}}})},
          {"perfis_aplicados", Json::object()},
          {"totals", {{"equipes", 3}}},
          {"controle_atualizacao", nullptr}};
}

// Types are given both as codes and as labels. The last two entries, one with an unlisted type and
// one with a blank INE, must not reach the completed list.
Json rol_geral() {
  return Json::array({{{"nu_ine", "0001"}, {"no_equipe", "Alfa"}, {"tipo_equipe", "70"}},
                      {{"nu_ine", "0002"}, {"no_equipe", "Beta"}, {"tipo_equipe", "eSF"}},
                      {{"nu_ine", "0003"}, {"no_equipe", "Rio"}, {"tipo_equipe", "eSFR 40h"}},
                      {{"nu_ine", "0004"}, {"no_equipe", "alfa bucal"}, {"tipo_equipe", "71"}},
                      {{"nu_ine", "0005"}, {"no_equipe", "Prisional"}, {"tipo_equipe", "74"}},
                      {{"nu_ine", "0006"}, {"tipo_equipe", "99"}},
                      {{"nu_ine", " "}, {"tipo_equipe", "70"}}});
}

// Returns a reference into the list, so the list must outlive the result. For a missing key it
// records a failure and refers to a static null, which stays valid after the return.
const Json& por_chave(const Json& lista, const std::string& key) {
  for (const auto& i : lista)
    if (i["key"] == key) return i;
  static const Json nada;
  ADD_FAILURE() << "no item " << key;
  return nada;
}

}  // namespace

TEST(OverallTeams, RosterTeamsSectionsAndNoDataMarkers) {
  const Json payload = payload_geral();
  const Json rol = rol_geral();
  const Json r = o::completar_geral(payload, rol);
  // Completion works on a copy; both inputs must still equal freshly built ones.
  EXPECT_EQ(payload, payload_geral());
  EXPECT_EQ(rol, rol_geral());

  std::vector<std::string> nomes;
  for (const auto& e : r["equipes"]) nomes.push_back(e["no_equipe"]);
  // A sort that ignored case would put "alfa bucal" second, not last.
  EXPECT_EQ(nomes, (std::vector<std::string>{"Alfa", "Beta", "Prisional", "Rio", "alfa bucal"}));
  EXPECT_EQ(r["totals"]["equipes"], 5);
  const Json& rio = r["equipes"][3];
  EXPECT_EQ(rio["key"], "0003");
  // Neither profile nor family is in the roster entry; both are derived from the label "eSFR 40h".
  EXPECT_EQ(rio["perfil"], "esfr_40");
  EXPECT_EQ(rio["familia"], "esfr");
  EXPECT_TRUE(rio["nota_geral"].is_null());
  EXPECT_EQ(rio["classificacao_geral"], "");
  EXPECT_EQ(rio["indicadores_presentes"], 0);
  EXPECT_EQ(rio["indicadores_sem_dados"].size(), 6u);
  const Json& p = r["equipes"][2];
  // The payload entry has no family, so it comes from type 74 of the matching roster team.
  EXPECT_EQ(p["familia"], "eapp");
  std::vector<std::string> sem;
  // P1 and P2 have results, so only the other four of the six keys get a marker, in catalogue
  // order.
  for (const auto& [k, v] : p["indicadores_sem_dados"].items()) sem.push_back(k);
  EXPECT_EQ(sem, (std::vector<std::string>{"p3_hipertensao_diabetes", "p4_rastreio_ist", "p5_tuberculose",
                                           "p6_cancer_colo"}));
  // P3 is listed as pending in the payload, which gives it a waiting status; the remaining gaps
  // are plain missing data.
  EXPECT_EQ(p["indicadores_sem_dados"]["p3_hipertensao_diabetes"],
            (Json{{"status", "aguardando_carga"}, {"mensagem", "Aguardando nova carga."}}));
  EXPECT_EQ(p["indicadores_sem_dados"]["p4_rastreio_ist"]["status"], "sem_dados");
  EXPECT_TRUE(r["equipes"][0]["indicadores_sem_dados"].empty());
  EXPECT_EQ(r["equipes"][0]["nu_ine"], " 0001 ");  // matched, not duplicated

  ASSERT_TRUE(r["esfr"].is_object());
  EXPECT_EQ(r["esfr"]["ines"], Json::array({"0003"}));
  EXPECT_EQ(r["esfr"]["indicadores"].size(), 6u);
  EXPECT_EQ(r["esfr"]["indicadores"][0]["equipes_total"], 1);
  // The team counts in the total of the indicator and is also named as lacking data.
  EXPECT_EQ(r["esfr"]["indicadores"][0]["equipes_sem_dados"], Json::array({"0003"}));
  EXPECT_EQ(r["esfr"]["indicadores"][3]["peso"], 1.5);
  EXPECT_EQ(r["esfr"]["aviso"], "");
  const Json& eapp = r["especiais"]["eapp"];
  EXPECT_EQ(eapp["ines"], Json::array({"0005"}));
  EXPECT_TRUE(por_chave(eapp["indicadores"], "p1_mais_acesso")["equipes_sem_dados"].empty());
  EXPECT_EQ(por_chave(eapp["indicadores"], "p3_hipertensao_diabetes")["equipes_sem_dados"], Json::array({"0005"}));
  // A special section appears only for a family that has a team, and the presence map only when a
  // configuration is passed.
  EXPECT_FALSE(r["especiais"].contains("ecr"));
  EXPECT_FALSE(r.contains("presenca_equipes"));

  // Completing the completed payload again changes nothing.
  EXPECT_EQ(o::completar_geral(r, rol), r);
}

// A payload that has no riverside section yet gets one for a riverside team
// of the roster; the team list it is built from moves when the section is
// added beside it.
TEST(OverallTeams, APayloadWithoutRiversideSectionGetsOneForARiversideRosterTeam) {
  const Json payload = {{"equipes", Json::array()}};
  const Json rol = Json::array({{{"nu_ine", "0003"}, {"no_equipe", "Rio"}, {"tipo_equipe", "eSFR 40h"}}});
  // Declared outside the assertion, because the macro puts its statement in a scope of its own.
  Json r;
  ASSERT_NO_THROW(r = o::completar_geral(payload, rol));
  ASSERT_TRUE(r["esfr"].is_object()) << r.dump();
  EXPECT_EQ(r["esfr"]["ines"], Json::array({"0003"}));
  EXPECT_EQ(r["esfr"]["indicadores"].size(), 6u);
  for (const auto& d : r["esfr"]["indicadores"]) {
    EXPECT_EQ(d["equipes_total"], 1);
    EXPECT_EQ(d["equipes_sem_dados"], Json::array({"0003"}));
  }
}

TEST(OverallTeams, PresenceComponentScoresAndTotalsByHand) {
  // Records each score and maximum the callback receives, with -1 for a null maximum, so the last
  // request can be checked.
  std::vector<std::pair<double, double>> pedidos;
  // The fixed answer shows that the bands in the totals come from the callback. It holds pedidos
  // by reference, so that vector must outlive the calls.
  const o::ClassificarNota classificar = [&](const Json& nota, const Json& maximo) {
    pedidos.emplace_back(nota.get<double>(), maximo.is_null() ? -1 : maximo.get<double>());
    return std::string("Bom");
  };
  // The maximum of B1 is text and must still count as 1. The key x_fora belongs to no component,
  // so its 50 must not show up in the total maximum of 26.
  const Json config = Json::array({{{"key", "c1_mais_acesso"}, {"nota_max", 1}},
                                   {{"key", "c2_cuidado_infantil"}, {"nota_max", 2}},
                                   {{"key", "b1_primeira_consulta"}, {"nota_max", "1"}},
                                   {{"key", "cad_acomp"}, {"nota_max", 2}},
                                   {{"key", "x_fora"}, {"nota_max", 50}}});
  const Json r = o::completar_geral(payload_geral(), rol_geral(), config, classificar);

  const Json& pres = r["presenca_equipes"];
  // Presence follows the roster families and uses trimmed INEs; the riverside team counts here,
  // the oral health and prison teams do not.
  EXPECT_EQ(pres["cad_acomp"], Json::array({"0001", "0002", "0003"}));
  EXPECT_EQ(pres["esf_eap"], Json::array({"0001", "0002"}));
  EXPECT_EQ(pres["esb"], Json::array({"0004"}));
  EXPECT_EQ(pres["emulti"], Json::array());
  EXPECT_EQ(pres["eapp"], Json::array({"0005"}));
  EXPECT_EQ(pres["ecr"], Json::array());
  // Only families with teams are listed, and cad_acomp is left out because it is a component, not
  // a family.
  EXPECT_EQ(r["familias_presentes"], Json::array({"esf_eap", "esb", "esfr", "eapp"}));

  const Json& t = r["totals"];
  // esf_eap: team Alfa 0.8 + 1.5, team Beta 1 -> (2.3 + 1) / 2; maximum C1 1 + C2 2.
  EXPECT_EQ(t["nota_componentes"], (Json{{"cad_acomp", 0.0}, {"esf_eap", 1.65}, {"esb", 0.0}, {"esfr", 0.0},
                                         {"eapp", 1.3}}));
  EXPECT_EQ(t["nota_max_componentes"],
            (Json{{"cad_acomp", 2.0}, {"esf_eap", 3.0}, {"esb", 1.0}, {"esfr", 10.0}, {"eapp", 10.0}}));
  // The sum of the component scores: 1.65 + 1.3, with the other three at zero.
  EXPECT_EQ(t["nota_geral_acumulada"], 2.95);
  // 2 + 3 + 1 + 10 + 10; the absent emulti and ecr families add nothing.
  EXPECT_EQ(t["nota_max"], 26.0);
  EXPECT_EQ(t["indicadores"], 1 + 7 + 6 + 6 + 6);
  EXPECT_EQ(t["nota_geral_media"], 1.53);  // (2.3 + 1 + 1.3) / 3, teams without data left out
  EXPECT_EQ(t["media_geral"], 1.53);
  EXPECT_EQ(t["classificacao"], "Bom");
  // Calling back() on an empty vector is undefined, so the test stops here if the callback never
  // ran.
  ASSERT_FALSE(pedidos.empty());
  EXPECT_EQ(pedidos.back(), std::make_pair(2.95, 26.0));

  // The emulti item has no team and goes; the others get their summaries.
  ASSERT_EQ(r["indicadores"].size(), 4u);
  const Json& c1 = por_chave(r["indicadores"], "c1_mais_acesso");
  EXPECT_EQ(c1["label"], "C1");
  // The mean of 0.8 and 1; divided by the maximum of 1 it gives the 90 percent below.
  EXPECT_EQ(c1["nota"], 0.9);
  EXPECT_EQ(c1["equipes"], 2);
  EXPECT_EQ(c1["percentual"], 90.0);
  EXPECT_EQ(c1["faixas"], (Json{{"otimo", 1}, {"bom", 1}, {"suficiente", 0}, {"regular", 0}}));
  const Json& c2 = por_chave(r["indicadores"], "c2_cuidado_infantil");
  EXPECT_EQ(c2["equipes"], 1);
  EXPECT_EQ(c2["equipes_total"], 2);
  // Only Alfa has a C2 result, so 1.5 of 2 is 75 percent; Beta counts in the team total but does
  // not pull the mean down.
  EXPECT_EQ(c2["percentual"], 75.0);
  EXPECT_EQ(por_chave(r["indicadores"], "cad_acomp")["equipes_total"], 3);

  EXPECT_TRUE(r["esfr"].is_object());  // created by the completion, then filled
  EXPECT_EQ(r["indicadores_geral"].size(), 4u + 6u + 6u);
  const Json& p1 = por_chave(r["especiais"]["eapp"]["indicadores"], "p1_mais_acesso");
  EXPECT_EQ(p1["equipes"], 1);
  EXPECT_EQ(p1["percentual_medio"], 90.0);
  const Json& p3 = por_chave(r["especiais"]["eapp"]["indicadores"], "p3_hipertensao_diabetes");
  // The pending team is listed apart, and with no evaluated team the mean is null instead of 0.
  EXPECT_EQ(p3["aguardando_carga"], Json::array({"0005"}));
  EXPECT_TRUE(p3["percentual_medio"].is_null());
  // The overall list holds the four regular items, then the six riverside ones, then eapp, so
  // index 11 is the second eapp indicator.
  const Json& p2_geral = r["indicadores_geral"][4 + 6 + 1];
  EXPECT_EQ(p2_geral["key"], "p2_gestacao");
  // The text "0.4" comes out as a number, and 0.4 of the maximum 1.0 gives 40 percent.
  EXPECT_EQ(p2_geral["nota"], 0.4);
  EXPECT_EQ(p2_geral["nota_max"], 1.0);
  EXPECT_EQ(p2_geral["percentual"], 40.0);
  EXPECT_EQ(p2_geral["faixas"]["suficiente"], 1);
}

TEST(OverallTeams, ComponentScoreOfASpecialTeamAndAnEmptyPayload) {
  Json payload = payload_geral();
  // Zero is a real score and differs from null: the null in the fixture falls back to the sum 1.3,
  // this 0 does not.
  payload["equipes"][2]["nota_componente_iii"] = 0;  // its own score wins over its P results
  const Json r = o::completar_geral(payload, rol_geral(), Json::array(), nullptr);
  EXPECT_EQ(r["totals"]["nota_componentes"]["eapp"], 0.0);
  EXPECT_EQ(r["totals"]["nota_max_componentes"]["esf_eap"], 0.0);  // no configured maxima
  // Without a callback the key is absent, not empty.
  EXPECT_FALSE(r["totals"].contains("classificacao"));

  // The payload brings stale riverside and eapp sections, yet no team backs them, so both must go:
  // one becomes null, the other is removed.
  const Json vazio = o::completar_geral({{"esfr", {{"ines", {"x"}}}}, {"especiais", {{"eapp", {{"ines", {}}}}}}},
                                        Json::array(), Json::array(), [](const Json&, const Json&) {
                                          return std::string("Ótimo");
                                        });
  // Each component keeps its key with an empty list, so readers need not test for a missing one.
  for (const auto& [c, l] : vazio["presenca_equipes"].items()) EXPECT_TRUE(l.empty()) << c;
  EXPECT_EQ(vazio["familias_presentes"], Json::array());
  EXPECT_EQ(vazio["indicadores"], Json::array());
  EXPECT_EQ(vazio["indicadores_geral"], Json::array());
  EXPECT_TRUE(vazio["esfr"].is_null());
  EXPECT_FALSE(vazio["especiais"].contains("eapp"));
  EXPECT_TRUE(vazio["totals"]["nota_componentes"].empty());
  EXPECT_EQ(vazio["totals"]["nota_max"], 0.0);
  // Nothing was scored, so the band stays empty although the callback would answer Ótimo.
  EXPECT_EQ(vazio["totals"]["classificacao"], "");
}
