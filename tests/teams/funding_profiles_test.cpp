// Team funding groups and profile decisions.
#include "teams/funding_profiles.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/teams_fixture.hpp"

namespace fin = quorvel::teams;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

// The rows fix which sign wins when several are present. An m1 indicator beside a b1 one gives
// emulti, and the profile esfr_40 beats the c1 indicator that would lead to esf_eap. A row with no
// usable sign, or with indicators that are not a map, falls to esf_eap.
TEST(FinanciamentoEquipes, GroupOfATeamRow) {
  const std::pair<Json, const char*> casos[] = {
      {Json::object(), "esf_eap"},
      {{{"indicadores", {{"m1_media_atendimentos", 1}, {"b1_primeira_consulta", 1}}}}, "emulti"},
      {{{"indicadores", {{"b2_tratamento_concluido", 1}}}}, "esb"},
      {{{"perfil", "esfr_40"}, {"indicadores", {{"c1_mais_acesso", 1}}}}, "esfr"},
      {{{"indicadores", {{"r3_gestacao_puerperio", 1}}}}, "esfr"},
      {{{"indicadores", {{"p5_tuberculose", 1}}}}, "eapp"},
      {{{"indicadores", {{"cr2_gestacao", 1}}}}, "ecr"},
      {{{"familia", "ecr"}}, "ecr"},
      {{{"familia", "eap"}, {"indicadores", {{"c1_mais_acesso", 1}}}}, "esf_eap"},
      {{{"indicadores", "nao e mapa"}}, "esf_eap"},
  };
  for (const auto& [team, grupo] : casos) EXPECT_EQ(fin::finance_team_group(team), grupo) << team.dump();
}

// The candidates are the profiles that the name and type still allow, so one entry means the text
// settles the matter and several mean it does not. The vectors are compared in order, and that
// order counts: finance_team_profile takes the first candidate for an eSB that stays open.
TEST(FinanciamentoEquipes, CandidateProfilesFromNameAndType) {
  using V = std::vector<std::string>;
  const std::tuple<const char*, const char*, const char*, V> casos[] = {
      {"emulti", "EMULTI AMPLIADA CENTRO", "", V{"emulti_ampliada"}},
      {"emulti", "EMULTI NORTE", "", V{"emulti_estrategica", "emulti_complementar", "emulti_ampliada"}},
      {"esb", "ESB QUILOMBOLA MODALIDADE II", "", V{"esb_ii_quil"}},
      {"esb", "ESB ASSENTAMENTO", "", V{"esb_i_quil", "esb_ii_quil"}},
      {"esb", "ESB MODALIDADE III", "", V{"esb_ii_comum"}},
      {"esb", "ESB 20 H QUILOMBOLA", "", V{"esb_i_20h"}},
      {"esb", "ESB CENTRO", "", V{"esb_i_comum", "esb_ii_comum"}},
      {"esf_eap", "EAP CENTRO", "70", V{"esf_40"}},
      {"esf_eap", "CENTRO", "76", V{"esf_40"}},
      {"esf_eap", "EQUIPE DE ATENÇÃO PRIMÁRIA 20H", "", V{"eap_20"}},
      {"esf_eap", "EAP CENTRO", "", V{"eap_20", "eap_30"}},
      {"esf_eap", "CENTRO", "EAP", V{"eap_20", "eap_30"}},
      {"ecr", "", "", V{"ecr_i", "ecr_ii", "ecr_iii"}},
  };
  for (const auto& [grupo, nome, tipo, esperado] : casos) {
    const Json team = {{"no_equipe", nome}, {"tipo_equipe", tipo}};
    EXPECT_EQ(fin::finance_team_profiles(team, grupo), esperado) << nome;
  }
}

TEST(FinanciamentoEquipes, ProfileDecisionsAndAppliedProfiles) {
  // Builds a roll row with the three fields these decisions are tested on; an empty type or name
  // gives no hint.
  auto team = [](const char* ine, const char* tipo = "", const char* nome = "") {
    return Json{{"nu_ine", ine}, {"tipo_equipe", tipo}, {"no_equipe", nome}};
  };
  // eSF/eAP: the answer beats the framing; a framing outside the options is ignored.
  Json d = fin::finance_team_profile(team("1"), "esf_eap", {{"1", "esf_40"}}, {{"1", "eap_20"}});
  // ordered_json also compares the order of keys, so this fixes the layout of the answer and not
  // just its values.
  EXPECT_EQ(d, (Json{{"key", "eap_20"},
                     {"label", "eAP · 20h"},
                     {"exact", true},
                     {"manual", true},
                     {"options", {"esfr_40", "esf_40", "eap_20", "eap_30"}},
                     {"confirmation", true},
                     {"confirmado_pelo_operador", true},
                     {"pending_modality", false}}));
  // The answer ecr_i is no option of this group, so it is passed over and the framing esf_40
  // decides. The result is still manual, because a framing is a choice of the operator too.
  d = fin::finance_team_profile(team("1"), "esf_eap", {{"1", "esf_40"}}, {{"1", "ecr_i"}});
  EXPECT_EQ(d["key"], "esf_40");
  EXPECT_EQ(d["manual"], true);
  // Without an operator's choice the type gives eap_30, marked as not exact because it does not
  // settle the hours.
  d = fin::finance_team_profile(team("1", "76"), "esf_eap");
  EXPECT_EQ(d["key"], "eap_30");
  EXPECT_EQ(d["exact"], false);
  EXPECT_EQ(d["label"], "eAP · 30h");
  // The riverside name settles the profile by itself: exact, yet not manual.
  d = fin::finance_team_profile(team("1", "", "ESF RIBEIRINHA SANTA ROSA"), "esf_eap");
  EXPECT_EQ(d["key"], "esfr_40");
  EXPECT_EQ(d["exact"], true);
  EXPECT_EQ(d["manual"], false);

  // eCR: pending until answered.
  d = fin::finance_team_profile(team("2"), "ecr");
  // The key is ecr_i even though no modality was chosen, so the key alone does not tell a
  // decision; pending_modality and the label do.
  EXPECT_EQ(d["key"], "ecr_i");
  EXPECT_EQ(d["label"], "Sem modalidade");
  EXPECT_EQ(d["pending_modality"], true);
  // A null in place of the framings is accepted and counts as none.
  d = fin::finance_team_profile(team("2"), "ecr", nullptr, {{"2", "ecr_iii"}});
  EXPECT_EQ(d["label"], "eCR · Modalidade III");
  EXPECT_EQ(d["pending_modality"], false);

  // eSB / eMulti.
  d = fin::finance_team_profile(team("3", "", "ESB ASSENTAMENTO"), "esb");
  // The name leaves esb_i_quil and esb_ii_quil open. The first is taken, and the label says that
  // it is estimated.
  EXPECT_EQ(d["key"], "esb_i_quil");
  EXPECT_EQ(d["label"], "eSB · I quilombola/assentamento (estimada)");
  EXPECT_EQ(d["exact"], false);
  d = fin::finance_team_profile(team("3"), "esb", {{"3", "esb_ii_quil"}});
  EXPECT_EQ(d["manual"], true);
  EXPECT_EQ(d["options"].size(), 6u);
  d = fin::finance_team_profile(team("4", "", "EMULTI AMPLIADA"), "emulti");
  // One candidate is left by the name, so the profile is exact without the operator.
  EXPECT_EQ(d["exact"], true);
  EXPECT_EQ(d["manual"], false);
  EXPECT_FALSE(d.contains("confirmation"));

  // Applied profiles of a published payload.
  Json a = fin::finance_applied_team_profile(team("5"), "esf_eap", {{"perfis_aplicados", {{"5", "eap_20"}}}});
  EXPECT_EQ(a, (Json{{"key", "eap_20"},
                     {"label", "eAP · 20h"},
                     {"exact", true},
                     {"manual", true},
                     {"confirmado_pelo_operador", true},
                     {"pending_modality", false}}));
  // Both maps are present but empty, so the payload does have a snapshot and team 6 is absent from
  // it. The modality is then pending and no current choice is consulted.
  a = fin::finance_applied_team_profile(team("6"), "ecr",
                                        {{"perfis_aplicados", Json::object()}, {"enquadramentos_aplicados", Json::object()}});
  EXPECT_EQ(a["key"], "ecr_i");
  EXPECT_EQ(a["exact"], false);
  EXPECT_EQ(a["pending_modality"], true);
  // This payload has neither map, so the decision is made from the current framings and answers
  // passed after it.
  a = fin::finance_applied_team_profile(team("7"), "esf_eap", Json::object(), nullptr, {{"7", "eap_30"}});
  EXPECT_EQ(a["key"], "eap_30");
  EXPECT_TRUE(a.contains("options"));  // the current decision, unchanged
  // An applied key that is not known is ignored together with its confirmation flag, and the type
  // eSFR decides instead.
  Json t = team("8", "eSFR");
  t["perfil_aplicado"] = "desconhecido";
  t["perfil_confirmado"] = true;
  a = fin::finance_applied_team_profile(t, "esf_eap", Json::object());
  EXPECT_EQ(a["key"], "esfr_40");
  EXPECT_EQ(a["confirmado_pelo_operador"], false);
}

class FinanciamentoEnquadramentos : public quorvel::testing::EquipesDb {};

TEST_F(FinanciamentoEnquadramentos, OperatorRowsAndLegacyList) {
  cliente("fin");
  // The older list mixes blanks, an empty entry and a number; 456 has to come out as the text
  // "456".
  own->exec(R"(UPDATE public.cd_clientes SET eap_equipes_20h = '[" 123 ", "", 456, "0009", "0010"]' WHERE base = 'fin')");
  own->exec("INSERT INTO public.orvalis_360_equipe_enquadramento (base, nu_ine, profile_key) VALUES"
            " ('fin', ' 0001 ', ' esf_40 '), ('_fin', '0002', 'eap_30'), ('fin', '0003', 'nao_calcular'),"
            " ('fin', '0004', 'esfr_40'), ('fin', '0005', 'ecr_ii'), ('fin', '0006', 'inexistente'),"
            " ('fin', '0009', 'esb_ii_comum'), ('fin', '', 'esf_40'), ('outro', '0007', 'esf_40')");
  // Rows under "fin" and "_fin" are both read, and INE and key are trimmed. The keys nao_calcular,
  // esfr_40, ecr_ii and the unknown one are left out, as is the row without an INE. The older list
  // adds eap_20 for teams that have no kept row, so 0009 stays esb_ii_comum while 0010 becomes
  // eap_20.
  const Json e = fin::finance_enquadramentos("fin");
  const nlohmann::json esperado = {{"0001", "esf_40"}, {"0002", "eap_30"}, {"0009", "esb_ii_comum"},
                                   {"123", "eap_20"},  {"456", "eap_20"},  {"0010", "eap_20"}};
  EXPECT_EQ(nlohmann::json::parse(e.dump()), esperado);
  // The list reader does not look at the operator's rows, so 0009 is still in its result.
  EXPECT_EQ(fin::detail::_eap_20h_legado("_fin"), (std::vector<std::string>{"123", "456", "0009", "0010"}));
  EXPECT_THROW(fin::finance_enquadramentos(""), std::invalid_argument);
  // Valid JSON that is not a list counts as an empty list and does not throw.
  own->exec("UPDATE public.cd_clientes SET eap_equipes_20h = '{\"a\": 1}' WHERE base = 'fin'");
  EXPECT_TRUE(fin::detail::_eap_20h_legado("fin").empty());
}

}  // namespace
