/*
 * Drives the RAAS content generator with hand-made rows, then reads its text back by record and
 * through a separate file checker. The generator writes its results in two places, the returned
 * content and totals and the `_generation_warnings` of the rows it was given, so the tests hand it
 * copies they can inspect. The admitted procedures are passed in, which keeps the sheet rules
 * apart from any stored catalogue. Sorting, the configuration's preparation, the team filter and
 * the procedure lists are tested by themselves, since generation relies on their form of keys and
 * codes.
 */
#include "sia/raas/content.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/http_error.hpp"
#include "sia/raas/catalogue.hpp"
#include "sia/raas/config.hpp"
#include "sia/raas/keys.hpp"
#include "support/bpai_checker.hpp"

namespace r = quorvel::sia::raas;
namespace t = quorvel::testing;
using Json = nlohmann::ordered_json;

namespace {

const std::string PA = "0301080208";
// The only admitted procedure. A row with another code has to be left out of the file, which the
// catalogue test uses.
const std::set<std::string> ADMITIDOS = {PA};
const char* DIVERGENTE =
    "Campos da mesma folha divergentes: folhas separadas preservam os dados e todas as acoes; confira o episodio no "
    "RAAS";
const char* DIVIDIDA = "Total de acoes excede cinco digitos: folhas separadas sem excluir acoes; confira o episodio no RAAS";
const char* ESTOURO =
    "Quantidade da acao excede o total de cinco digitos da folha: total em branco no registro 15; quantidade original "
    "mantida no registro 16";

Json cfg() { return {{"uf_codigo", "SP"}, {"nome_orgao_origem", "SMS"}}; }

// One valid action, alike in everything but quantity and sheet key. Rows with the same `folha`
// belong to one sheet unless their own values or the total force a split. The quantity is a Json
// so that a case can give it in another form.
Json acao(const Json& qtd, const std::string& folha = "f1") {
  return {{"_folha", folha},
          {"cnes_unidade", "2345678"},
          {"cns_paciente", "123456789010000"},
          {"no_cidadao", "Ana"},
          {"no_mae", "Maria"},
          {"data_atendimento", "2024-03-05"},
          {"procedimento_codigo", PA},
          {"data_procedimento", "2024-03-05"},
          {"qtd", qtd},
          {"equipe_ine", "0001234567"}};
}

std::vector<std::string> avisos(const Json& row) {
  std::vector<std::string> out;
  for (const auto& a : row["_generation_warnings"]) out.push_back(a.get<std::string>());
  return out;
}

// Splits the file at CRLF and relies on every record, the last one included, ending with that
// pair. Stepping two characters past it means that a complete file yields no empty record at the
// end.
std::vector<std::string> registros(const std::string& content) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < content.size();) {
    const auto fim = content.find("\r\n", i);
    out.push_back(content.substr(i, fim - i));
    i = fim + 2;
  }
  return out;
}

TEST(RaasContentGeneration, SheetsFollowEpisodesValuesAndQuantities) {
  struct Caso {
    const char* nome;
    std::vector<Json> linhas;
    long long folhas;
    std::vector<std::vector<std::string>> avisos;
    std::vector<std::string> totais;  // ras_total_acoes of each sheet
  };
  // Same sheet key but another mother: the two rows cannot share one patient header, so each gets
  // its own sheet and both are warned.
  Json outra_mae = acao(1);
  outra_mae["no_mae"] = "Joana";
  // A sheet total holds five digits. In "split", 60000 + 30000 = 90000 fits, but adding 20000
  // would give 110000, so the third row opens a second sheet and all three rows are warned. 50000
  // + 49999 = 99999 still fits exactly. A single 120000 cannot be split, so its total stays blank,
  // and a following 5 goes to another sheet.
  const std::vector<Caso> casos = {
      {"one sheet", {acao(1), acao(2)}, 1, {{}, {}}, {"00003"}},
      {"divergent mother", {acao(1), outra_mae}, 2, {{DIVERGENTE}, {DIVERGENTE}}, {"00001", "00001"}},
      {"split", {acao(60000), acao(30000), acao(20000)}, 2, {{DIVIDIDA}, {DIVIDIDA}, {DIVIDIDA}}, {"90000", "20000"}},
      {"99999 + 1", {acao(99999), acao(1)}, 2, {{DIVIDIDA}, {DIVIDIDA}}, {"99999", "00001"}},
      {"exactly 99999", {acao(50000), acao(49999)}, 1, {{}, {}}, {"99999"}},
      {"overflow alone", {acao(120000)}, 1, {{ESTOURO}}, {"     "}},
      {"overflow then 5", {acao(120000), acao(5)}, 2, {{DIVIDIDA, ESTOURO}, {DIVIDIDA}}, {"     ", "00005"}},
      {"two patients", {acao(1, "f1"), acao(1, "f2")}, 2, {{}, {}}, {"00001", "00001"}},
  };
  // Each case is copied because generation writes the warnings into the rows, and the table itself
  // is const.
  for (auto c : casos) {
    const auto res = r::gerar_conteudo_raas_com(cfg(), c.linhas, "202403", "115", "001", nullptr, ADMITIDOS);
    EXPECT_EQ(res.total_folhas, c.folhas) << c.nome;
    EXPECT_EQ(res.total_acoes, static_cast<long long>(c.linhas.size())) << c.nome;
    for (std::size_t i = 0; i < c.linhas.size(); ++i) EXPECT_EQ(avisos(c.linhas[i]), c.avisos[i]) << c.nome << i;
    std::vector<std::string> totais;
    for (const auto& reg : registros(res.content)) {
      // Records that begin with 15 are the sheet headers, one for each sheet, so the collected
      // totals also prove the number and order of the sheets.
      if (reg.rfind("15", 0) == 0) totais.push_back(t::raas_campo(reg, "15", "ras_total_acoes"));
    }
    EXPECT_EQ(totais, c.totais) << c.nome;
    EXPECT_EQ(t::conferir_arquivo_raas(res.content), std::vector<std::string>{}) << c.nome;
  }
}

TEST(RaasContentGeneration, RowsOutsideTheCatalogueOrTheTeamsWriteNothing) {
  std::vector<Json> vazias;
  auto res = r::gerar_conteudo_raas_com(cfg(), vazias, "202403", "", "", nullptr, ADMITIDOS);
  EXPECT_EQ(res.content, "");
  EXPECT_EQ(res.total_folhas, 0);

  // The code is outside ADMITIDOS, so no record is written for it. The row also carries an error
  // from an earlier run, which generation must clear even though it leaves the row out.
  std::vector<Json> fora = {acao(1)};
  fora[0]["procedimento_codigo"] = "0301080232";
  fora[0]["_generation_error"] = "antigo";
  res = r::gerar_conteudo_raas_com(Json{{"uf_codigo", ""}}, fora, "202403", "", "", nullptr, ADMITIDOS);
  EXPECT_EQ(res.content, "");
  EXPECT_FALSE(fora[0].contains("_generation_error"));
  // Only the configuration's own warning stays with it.
  ASSERT_EQ(avisos(fora[0]).size(), 1u);
  EXPECT_EQ(avisos(fora[0])[0].rfind("UF ausente/invalida", 0), 0u);

  // Only row 500 belongs to another team, so one stray row among a thousand has to refuse the
  // whole batch. Comparing with the copy afterwards shows that the refusal came before any row was
  // changed, not halfway through.
  std::vector<Json> linhas(1000, acao(1));
  linhas[500]["equipe_ine"] = "9999999999";
  const std::vector<Json> antes = linhas;
  try {
    r::gerar_conteudo_raas_com(cfg(), linhas, "202403", "", "", Json::array({"1234567"}), ADMITIDOS);
    FAIL() << "no refusal";
  } catch (const quorvel::common::HttpError& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(std::string(e.what()), "A remessa contem acoes fora das equipes permitidas.");
  }
  EXPECT_EQ(linhas, antes);
}

TEST(RaasContentGeneration, SortedRowsOfTwoSheetsGiveACheckedFile) {
  // The sheet keys are blank, so sorting has to derive them from the patient. a1 and a2 share a
  // CNS and form one sheet; b1 has no CNS and falls back to its CPF, which gives the key
  // cpf:52998224725.
  Json a1 = acao(1, ""), b1 = acao(2, ""), a2 = acao(3, "");
  b1["cns_paciente"] = "";
  b1["cpf_paciente"] = "52998224725";
  a2["data_procedimento"] = "2024-03-01";
  const auto ordenadas = r::sort_raas_rows({a1, b1, a2});
  ASSERT_EQ(ordenadas.size(), 3u);
  EXPECT_EQ(ordenadas[0]["qtd"], 3);  // the earlier action of sheet A first
  EXPECT_EQ(ordenadas[1]["qtd"], 1);
  EXPECT_EQ(ordenadas[2]["_folha"], "cpf:52998224725");
  EXPECT_EQ(a1["_folha"], "");  // the input rows are not changed

  // Generation needs rows it may change, and the sorted result is const.
  std::vector<Json> linhas = ordenadas;
  const auto res = r::gerar_conteudo_raas_com(cfg(), linhas, "202403", "115", "001", nullptr, ADMITIDOS);
  EXPECT_EQ(res.total_folhas, 2);
  EXPECT_EQ(res.total_acoes, 3);
  EXPECT_EQ(t::conferir_arquivo_raas(res.content), std::vector<std::string>{});
}

TEST(RaasConfig, PreparedStateAndWarnings) {
  // The letters are accepted in either case and become the numeric code: sp gives 35.
  auto p = r::preparar_config_raas({{"uf_codigo", "sp"}});
  EXPECT_EQ(p["uf_codigo"], "35");
  EXPECT_EQ(p["_config_warnings"], Json::array());
  // XX is no state, so the first two digits of the municipality code 3550308 give 35, with a
  // warning that the configured value was replaced.
  p = r::preparar_config_raas({{"uf_codigo", "XX"}}, "3550308");
  EXPECT_EQ(p["uf_codigo"], "35");
  EXPECT_EQ(p["_config_warnings"], Json::array({"UF configurada invalida; usada a UF do municipio vinculado ao cliente: 35"}));
  // Preparing a prepared configuration must change nothing. Otherwise a second pass would lose the
  // warning or add it twice.
  EXPECT_EQ(r::preparar_config_raas(p), p);
  // A blank state is not an error when the municipality can supply it, so no warning is given.
  // With neither, the code stays blank and one warning remains.
  p = r::preparar_config_raas({{"uf_codigo", ""}}, "3550308");
  EXPECT_EQ(p["_config_warnings"], Json::array());
  p = r::preparar_config_raas({{"uf_codigo", ""}});
  EXPECT_EQ(p["uf_codigo"], "");
  ASSERT_EQ(p["_config_warnings"].size(), 1u);
  EXPECT_EQ(r::preparar_config_raas(p)["_config_warnings"], p["_config_warnings"]);
}

TEST(RaasKeys, TeamFilterAndProcedureLists) {
  // Team codes match as a number or as text, with or without leading zeros. An empty list permits
  // no team, whereas null means no limit, so the two must not be exchanged.
  EXPECT_TRUE(r::equipe_permitida({{"equipe_ine", 1234567}}, Json::array({"0001234567"})));
  EXPECT_FALSE(r::equipe_permitida(Json::object(), Json::array({"0001234567"})));
  EXPECT_FALSE(r::equipe_permitida({{"equipe_ine", 1234567}}, Json::array()));
  EXPECT_TRUE(r::equipe_permitida(Json::object(), nullptr));
  // Punctuation is dropped before duplicates are, so 03.0108.020-8 counts as a repeat of
  // 0301080208. Codes of nine or eleven digits are discarded, never padded or cut.
  EXPECT_EQ(r::normalize_procedimentos(Json::array({"0301080208", "03.0108.020-8", "0301080232"})),
            (std::vector<std::string>{"0301080208", "0301080232"}));
  EXPECT_EQ(r::normalize_procedimentos(Json::array({"030108020", "03010802081", nullptr, "abc"})),
            std::vector<std::string>{});
  // The result is sorted, not kept in the order given.
  EXPECT_EQ(r::normalize_procedimentos(Json::array({"0301080232", "0301080208"})).front(), "0301080208");
  EXPECT_EQ(r::normalize_procedimentos(nullptr), std::vector<std::string>{});
  EXPECT_EQ(r::RAAS_FOLHA_FIELDS().size(), 36u);
  EXPECT_EQ(r::RAAS_EDITABLE_FIELDS().size(), 45u);
  EXPECT_EQ(r::RAAS_REFERENCE_FIELDS().size(), 12u);
}

}  // namespace
