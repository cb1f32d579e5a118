/*
 * Checks how PEC procedure records become RAAS sheets: records are put in date order, cut into
 * episodes at a discharge, and equal actions are merged with their quantities added. The tests
 * build records with one helper, change the few fields a rule depends on, and read the sheet key,
 * the dates and the suggested values from the prepared rows. The sheet key ties these steps to the
 * later ones, since sorting and file generation group by it. The last test runs that whole path
 * and has the file checked independently.
 */
#include "sia/raas/episodes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sia/raas/content.hpp"
#include "sia/raas/keys.hpp"
#include "support/bpai_checker.hpp"

namespace r = quorvel::sia::raas;
namespace t = quorvel::testing;
using Json = nlohmann::ordered_json;

namespace {

const std::string CPF = "52998224725";

// One PEC procedure record as the source query delivers it.
Json pec(const std::string& dia, int id, const std::string& cnes = "2345678") {
  // The CNS is blank, so sheets are keyed by CPF. The birth date makes the patient nine years old
  // in January 2024, which lets a test see the mother filled in as responsible person. The id goes
  // into `_source_key`, so a test can tell which record a merged action came from.
  return {{"cnes_unidade", cnes},
          {"competencia", "202401"},
          {"co_fat_cidadao_pec", "77"},
          {"_source_key", "raas:" + std::to_string(id)},
          {"equipe_ine", "0001234567"},
          {"cns_paciente", ""},
          {"cpf_paciente", CPF},
          {"no_cidadao", "Ana Souza"},
          {"no_mae", "Maria Souza"},
          {"data_nascimento", "20140301"},
          {"no_responsavel", ""},
          {"cids_avaliados", ""},
          {"cid_principal", ""},
          {"cid_codigo", ""},
          {"st_conduta_alta_episodio", ""},
          {"data_procedimento", dia},
          {"data_atendimento", dia},
          {"fim_atendimento_esus", ""},
          {"procedimento_codigo", "0301080208"},
          {"cbo_codigo", "251510"},
          {"profissional_cns", "980016287770005"},
          {"local_atendimento", "CAPS"}};
}

// The sheet key of each row in output order, so one comparison checks both the grouping and the
// sorting.
std::vector<std::string> folhas(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["_folha"].get<std::string>());
  return out;
}

TEST(RaasEpisodes, ADischargeClosesTheEpisodeAndTheNextDayOpensAnother) {
  // The discharge is on the 10th. The action by another profession on that same day still belongs
  // to the first episode, because the cut falls after the day and not after the record.
  Json alta = pec("20240110", 2);
  alta["st_conduta_alta_episodio"] = "1";
  Json mesmo_dia = pec("20240110", 3);
  mesmo_dia["cbo_codigo"] = "225133";  // another action on the discharge day
  // The rows are given out of order, with the one of the 17th first, so the expected keys also
  // prove that episodes are formed by date.
  const std::vector<Json> rows = {pec("20240117", 4), pec("20240103", 1), alta, mesmo_dia};
  const std::vector<Json> antes = rows;

  const auto out = r::preparar_linhas_raas(rows, "115", "001");
  EXPECT_EQ(rows, antes);
  // The key is unit, patient document, first day of the episode and a running number: the three
  // rows up to the discharge share 20240103:1, and the 17th starts 20240117:2.
  const std::string base = "2345678:cpf:" + CPF + ":";
  EXPECT_EQ(folhas(out), (std::vector<std::string>{base + "20240103:1", base + "20240103:1", base + "20240103:1",
                                                   base + "20240117:2"}));
  // The first episode ends with the discharge on the 10th.
  EXPECT_EQ(out[0]["dest_paciente"], "03");
  EXPECT_EQ(out[0]["data_obito_alta"], "20240110");
  EXPECT_EQ(out[0]["data_fim_atendimento"], "20240110");
  EXPECT_EQ(out[0]["_destino_sugerido"], true);
  // Nothing closes the second episode, so it must not inherit the discharge of the first.
  EXPECT_EQ(out[3]["dest_paciente"], "00");
  // A minor's sheet names the mother as the responsible person.
  EXPECT_EQ(out[0]["no_responsavel"], "Maria Souza");
  EXPECT_EQ(out[0]["_admissao_inferida"], true);
  EXPECT_EQ(out[0]["_competencia_origem"], "202401");
  EXPECT_EQ(out[0]["servico"], "115");
  EXPECT_EQ(out[0]["classificacao"], "001");
}

TEST(RaasEpisodes, RepeatedRecordsMergeIntoOneActionWithTheirCount) {
  // The same procedure three times on one day, one of them by another
  // professional, and a gap of weeks that does not cut the episode.
  Json outro = pec("20240103", 3);
  outro["profissional_cns"] = "700000000000005";
  const auto out = r::preparar_linhas_raas({pec("20240103", 1), pec("20240103", 2), outro, pec("20240128", 4)}, "", "");
  // Records 1 and 2 agree in everything but their id and become one action of quantity 2 under the
  // first id. Record 3 has another professional and record 4 another day, so they stay separate.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["qtd"], 2);
  EXPECT_EQ(out[0]["_source_count"], 2);
  EXPECT_EQ(out[0]["_source_key"], "raas:1");
  EXPECT_EQ(out[1]["qtd"], 1);
  EXPECT_EQ(out[2]["data_procedimento"], "20240128");
  // The action of the 28th keeps the key of the 3rd: only a discharge cuts the episode, not the
  // time between actions.
  EXPECT_EQ(folhas(out)[0], folhas(out)[2]);

  // Two units give two sheets, each numbered from 1.
  const auto dois = r::preparar_linhas_raas({pec("20240103", 1), pec("20240104", 2, "7654321")}, "", "");
  EXPECT_EQ(folhas(dois), (std::vector<std::string>{"2345678:cpf:" + CPF + ":20240103:1",
                                                    "7654321:cpf:" + CPF + ":20240104:1"}));
}

TEST(RaasEpisodes, SheetCidsDeathWarningAndLastInformedValues) {
  // The two records differ in separator, dot and repetition. F32.1|F41 and F41;Z00 must join into
  // F321, F41, Z00 in order of first appearance, and the first of them becomes the suggested
  // principal, flagged as a suggestion with a warning to revise it.
  Json a = pec("20240103", 1), b = pec("20240112", 2);
  a["cids_avaliados"] = "F32.1|F41";
  b["cids_avaliados"] = "F41;Z00";
  // The death on the 10th lies between the actions of the 3rd and the 12th, so the second action
  // is later than the death and raises the warning.
  a["data_obito"] = "20240110";
  b["data_obito"] = "20240110";
  // The reasons for leaving differ between the records. The one informed last, 12, is the one
  // expected.
  a["motivo_saida"] = "11";
  b["motivo_saida"] = "12";
  b["fim_atendimento_esus"] = "20240205";
  const auto out = r::preparar_linhas_raas({a, b}, "", "");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["cids_avaliados"], Json::array({"F321", "F41", "Z00"}));
  EXPECT_EQ(out[0]["cid_principal"], "F321");
  EXPECT_EQ(out[0]["_cid_principal_sugerido"], true);
  EXPECT_EQ(out[0]["_episodio_avisos"],
            Json::array({"Ha multiplos CIDs avaliados no episodio; revise a escolha do principal",
                         "Acao posterior ao obito cadastral; confira cadastro e data de realizacao"}));
  EXPECT_EQ(out[1]["motivo_saida"], "12");
  // The PEC's end of attendance, capped at the competence's last day.
  EXPECT_EQ(out[0]["data_fim_atendimento"], "20240131");
  // A death in the competence month.
  EXPECT_EQ(out[0]["dest_paciente"], "04");
}

TEST(RaasEpisodes, GroupingOfQuantities) {
  const auto linha = [](const Json& qtd) {
    Json r = {{"procedimento_codigo", "0301080208"}, {"data_procedimento", "20240103"}};
    if (!qtd.is_discarded()) r["qtd"] = qtd;
    return r;
  };
  // Invalid quantities stay alone, as given.
  for (const Json& q : {Json("0"), Json("abc"), Json(nullptr), Json(1234567), Json(1.5)}) {
    const auto g = r::grouped_proc_rows({linha(q), linha(q)});
    ASSERT_EQ(g.size(), 2u) << q.dump();
    EXPECT_EQ(g[0]["qtd"], q);
    EXPECT_EQ(g[0]["_source_count"], 1);
  }
  // Text quantities count once trimmed and read as numbers: 12 and 007 give 19.
  auto g = r::grouped_proc_rows({linha(" 12 "), linha("007")});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]["qtd"], 19);
  // The six-digit limit: the overflowing row goes alone, a later one that
  // fits joins the first.
  g = r::grouped_proc_rows({linha(999998), linha(2), linha(1)});
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0]["qtd"], 999999);
  EXPECT_EQ(g[1]["qtd"], 2);
  // Source counts are added on merging, and a count of zero is taken as one record: 4 + 1 = 5.
  Json quatro = linha(1);
  quatro["_source_count"] = 4;
  Json zero = linha(1);
  zero["_source_count"] = 0;
  g = r::grouped_proc_rows({quatro, zero});
  EXPECT_EQ(g[0]["_source_count"], 5);
}

TEST(RaasEpisodes, AssembledMonthGoesThroughTheFileChecker) {
  Json alta = pec("20240110", 2);
  alta["st_conduta_alta_episodio"] = "S";
  Json outro = pec("20240105", 5);
  // With a CNS in place of the CPF, this record gets a sheet of its own although the other patient
  // fields are the same.
  outro["cpf_paciente"] = "";
  outro["cns_paciente"] = "123456789010000";
  const auto montadas = r::preparar_linhas_raas({pec("20240103", 1), alta, pec("20240117", 3), outro}, "115", "001");
  std::vector<Json> linhas = r::sort_raas_rows(montadas);
  // Three sheets are expected: the CPF patient up to the discharge on the 10th, the same patient
  // from the 17th, and the CNS patient. The four records differ in day, so none are merged.
  const auto res = r::gerar_conteudo_raas_com(Json{{"uf_codigo", "35"}}, linhas, "202401", "115", "001", nullptr,
                                              {"0301080208"});
  EXPECT_EQ(res.total_folhas, 3);
  EXPECT_EQ(res.total_acoes, 4);
  EXPECT_EQ(t::conferir_arquivo_raas(res.content), std::vector<std::string>{});
}

}  // namespace
