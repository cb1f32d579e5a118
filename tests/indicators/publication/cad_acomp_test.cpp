/*
 * Pins the pure functions around publishing this table: the check that refuses a suspiciously
 * small load, the setting that feeds its threshold, the table names, and the text and key
 * normalisers. The threshold is read from the environment on each call, so the settings test needs
 * both variables unset when it starts.
 */
#include "indicators/publication/cad_acomp.hpp"

#include <gtest/gtest.h>

#include "indicators/nominal/cad_acomp_list.hpp"
#include "support/pg_test.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;
using quorvel::testing::ScopedEnv;

TEST(CadAcompPublication, GuardAgainstAShortLoad) {
  struct Case {
    long long staged, published;
    double share;
    bool forced, refused;
  };
  // The share is staged over published: 3/7 is about 0.43, refused at 0.5 but accepted at 0.4,
  // while 4/7 is about 0.57 and passes. With nothing published an empty load passes too, and
  // forcing overrides a refusal.
  const Case cases[] = {{3, 7, 0.5, false, true}, {4, 7, 0.5, false, false}, {3, 7, 0.5, true, false},
                        {0, 0, 0.5, false, false}, {0, 1, 0.5, false, true}, {3, 7, 0.4, false, false}};
  for (const auto& c : cases)
    EXPECT_EQ(o::cad_acomp_guard_message(c.staged, c.published, c.share, c.forced).has_value(), c.refused)
        << c.staged << "/" << c.published;
  EXPECT_EQ(*o::cad_acomp_guard_message(3, 7, 0.5, false),
            "Carga descartada: o e-SUS retornou 3 cidadaos contra 7 publicados.");
}

TEST(CadAcompPublication, MinimumShareSetting) {
  EXPECT_EQ(o::cad_acomp_min_share(), 0.5);
  {
    ScopedEnv mirrored{"ORVALIS_CAD_ACOMP_MIN_SHARE", "0.25"};
    EXPECT_EQ(o::cad_acomp_min_share(), 0.25);
    // Both variables are set here, and this one wins over the other.
    ScopedEnv own{"QUORVEL_V2_CAD_ACOMP_MIN_SHARE", "0.75"};
    EXPECT_EQ(o::cad_acomp_min_share(), 0.75);
  }
  // A share of 2 is out of range and gives the default. The block above has ended, so its 0.25 is
  // no longer there to fall back on.
  ScopedEnv bad{"QUORVEL_V2_CAD_ACOMP_MIN_SHARE", "2"};
  EXPECT_EQ(o::cad_acomp_min_share(), 0.5);
}

TEST(CadAcompPublication, Names) {
  // The suffix is lowercased before it joins the name.
  EXPECT_EQ(o::cad_acomp_table_name("_Mun"), "tb_dados_vinculo_acomp_talvane_mun");
  EXPECT_EQ(o::cad_acomp_stage_table_name("_mun"), "tb_dados_vinculo_acomp_talvane_mun_stage");
  EXPECT_EQ(o::cad_acomp_old_table_name("_mun"), "tb_dados_vinculo_acomp_talvane_mun_old");
  EXPECT_EQ(o::cad_acomp_cache_table_name("_mun"), "cache_cadastro_acompanhamento_mun");
}

TEST(CadAcompReason, RebuiltFromFlagsAndText) {
  const ordered_json clean = {{"tem_cadastro_individual", true}, {"cadastro_sem_saida", true},
                              {"vinculado_equipe_valida", true}, {"fora_area", false},
                              {"mudou_territorio", false},       {"obito", false}};
  struct Case {
    ordered_json changes;
    std::string reason;
  };
  // Flags and free text both feed the reason. Several reasons come out in a fixed order, not in
  // that of the row's keys; a null link flag counts as not linked, and unknown text passes through
  // unchanged.
  const Case cases[] = {
      {{{"motivo_inelegibilidade", "paciente em óbito"}}, "Óbito"},
      {{{"fora_area", true}, {"mudou_territorio", true}, {"motivo_inelegibilidade", ""}},
       "Mudança de território; Fora de área"},
      {{{"motivo_inelegibilidade", "Outro motivo"}}, "Outro motivo"},
      {{{"tem_cadastro_individual", false}}, "Sem cadastro individual válido no quadrimestre"},
      {{{"vinculado_equipe_valida", nullptr}, {"motivo_inelegibilidade", "Unidade fora do município"}},
       "Sem vínculo com eSF/eAP válida"},
      {{{"motivo_inelegibilidade", nullptr}}, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so no case inherits the changes of the one before.
    ordered_json row = clean;
    for (auto it = c.changes.begin(); it != c.changes.end(); ++it) row[it.key()] = it.value();
    EXPECT_EQ(o::normalize_cad_acomp_reason(row), c.reason) << c.changes.dump();
  }
}

TEST(CadAcompReason, ChartKeys) {
  // This label contains the next one, "acompanhados", so the pair would expose a careless
  // substring match.
  EXPECT_EQ(o::cad_acomp_chart_key("fatorY", "", "não acompanhados"), "nao_acompanhados");
  EXPECT_EQ(o::cad_acomp_chart_key("fatorY", "", "acompanhados"), "acompanhados");
  EXPECT_EQ(o::cad_acomp_chart_key("fatorX", "", "mici atualizados"), "mici_atualizados");
  EXPECT_EQ(o::cad_acomp_chart_key("fatorX", "", "outra barra"), "");
  // A key that is already given wins over the label.
  EXPECT_EQ(o::cad_acomp_chart_key("fatorX", "cadastros_desatualizados", "x"), "cadastros_desatualizados");
}
