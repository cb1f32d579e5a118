/*
 * Runs the RAAS payload builder against a small catalogue and inspects the JSON it returns and the
 * file it writes. Raw records go first through preparar_linhas_raas, which merges repeated
 * actions, and then to build_raas_result_payload, which separates file rows from ignored ones.
 * Catalogue and output share one temporary folder, created for a test and deleted after it. The
 * second test covers a selection with nothing to write and two refusals raised as HttpError.
 */
#include "sia/raas/payload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>

#include "common/http_error.hpp"
#include "platform/signature.hpp"
#include "sia/raas/episodes.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/bpai_checker.hpp"

namespace r = quorvel::sia::raas;
namespace s = quorvel::sia;
namespace t = quorvel::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// In the small catalogue 0301080014 is a RAAS procedure (at most 30 a
// month) and 0301010048 a BPA-I one.
const std::string RAAS_PA = "0301080014";
const std::string BPA_PA = "0301010048";

class RaasPayload : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the removal clears what an interrupted run
    // with the same id left behind.
    raiz_ = fs::temp_directory_path() / ("raas-payload-" + std::to_string(::getpid()));
    fs::remove_all(raiz_);
    catalogo_ = std::make_unique<quorvel::test::PublishedCatalogue>("_cidade", raiz_.string());
  }
  void TearDown() override {
    // The catalogue is destroyed before the folder it was given is deleted.
    catalogo_.reset();
    fs::remove_all(raiz_);
  }

  static Json pec(const std::string& pa, int id, const Json& qtd) {
    // The id changes nothing but _source_key, so two calls with the same pa describe one action
    // coming from two records.
    return {{"cnes_unidade", "2345678"},     {"competencia", "202401"},      {"_source_key", "raas:" + std::to_string(id)},
            {"equipe_ine", "0001234567"},    {"cpf_paciente", "52998224725"}, {"no_cidadao", "Ana Souza"},
            {"data_nascimento", "19900301"}, {"sexo_sg", "F"},                {"data_procedimento", "20240110"},
            {"data_atendimento", "20240110"}, {"procedimento_codigo", pa},     {"cbo_codigo", "225133"},
            {"profissional_cns", "123456789010000"}, {"local_atendimento", "CAPS"}, {"qtd", qtd}};
  }

  Json gerar(const std::vector<Json>& linhas, const Json& equipes = nullptr) {
    r::OpcoesPayload o;
    o.ignored_loaded = false;
    // The totals are handed in, not counted from the rows: the payload must repeat this 3 although
    // merging leaves two rows.
    o.total_consultado = 3;
    o.total_ignorados = 1;
    o.extra = {{"ignored_query_procedures", Json::array({RAAS_PA})}};
    o.allowed_team_ines = equipes;
    o.pasta_saida = (raiz_ / "saida").string();
    return r::build_raas_result_payload("_cidade", Json{{"uf_codigo", "PE"}, {"nome_orgao_origem", "SMS"}}, linhas,
                                        "202401", {7, "2345678", "CAPS Centro"}, "115", "001", o);
  }

  fs::path raiz_;
  std::unique_ptr<quorvel::test::PublishedCatalogue> catalogo_;
};

TEST_F(RaasPayload, AMonthGivesTheFileItsEditorRowsAndTheIgnoredOnes) {
  // Two records of the same action (merged into quantity 20 + 20 = 40,
  // above the catalogue's 30) and one BPA-I procedure.
  const auto montadas = r::preparar_linhas_raas({pec(RAAS_PA, 1, 20), pec(RAAS_PA, 2, 20), pec(BPA_PA, 3, 1)}, "", "");
  ASSERT_EQ(montadas.size(), 2u);
  const Json p = gerar(montadas);

  EXPECT_EQ(p["status"], true);
  // The quantity of 40 is above the limit of 30, yet that is just a warning and the file is still
  // ready.
  EXPECT_EQ(p["arquivo_pronto"], true);
  EXPECT_EQ(p["filename"], "AA2345678a.JAN");
  EXPECT_EQ(p["total_linhas"], 1);
  EXPECT_EQ(p["total_pacientes"], 1);
  EXPECT_EQ(p["total_procedimentos"], 1);
  EXPECT_EQ(p["total_consultado"], 3);
  EXPECT_EQ(p["ignored_loaded"], false);
  EXPECT_EQ(p["ignored_query_procedures"], Json::array({RAAS_PA}));
  EXPECT_EQ(p["raas_table"], "raas_entidade_config_cidade");
  EXPECT_EQ(p["message"], "Arquivo RAAS gerado. Revise os avisos antes da importacao no programa oficial.");

  const auto bytes = quorvel::signature::base64_decode_strict(p["content_base64"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  // Binary mode keeps the line ends as written, so the file on disk can be compared byte for byte
  // with the decoded base64.
  std::ifstream in(p["arquivo_servidor"].get<std::string>(), std::ios::binary);
  const std::string gravado((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(*bytes, gravado);
  EXPECT_EQ(t::conferir_arquivo_raas(gravado), std::vector<std::string>{});

  ASSERT_EQ(p["rows"].size(), 1u);
  const Json& e = p["rows"][0];
  EXPECT_EQ(e["qtd"], 40);
  // The merged row keeps the key of its first record.
  EXPECT_EQ(e["_row_id"], "raas:1");
  EXPECT_EQ(e["_validation_error"], "");
  const std::string quantidade =
      "Quantidade total do paciente no procedimento " + RAAS_PA + " (40) acima do maximo de 30 na competencia 202401";
  // Other warnings may come earlier, but the quantity one must be last both in the row and in the
  // payload.
  EXPECT_EQ(e["_validation_warnings"].back(), quantidade);
  EXPECT_EQ(p["avisos"].back(), quantidade);

  ASSERT_EQ(p["ignored_rows"].size(), 1u);
  EXPECT_EQ(p["ignored_rows"][0]["_eligibility_reason"],
            "SIGTAP " + BPA_PA + " nao e do instrumento 09 na competencia 202401; a linha esta em Ignorados.");
  EXPECT_EQ(p["ignored_rows"][0]["_validation_warnings"], Json::array());
}

TEST_F(RaasPayload, NothingEligibleAndRefusals) {
  const Json p = gerar(r::preparar_linhas_raas({pec(BPA_PA, 3, 1)}, "", ""));
  EXPECT_EQ(p["arquivo_pronto"], false);
  EXPECT_EQ(p["filename"], "");
  EXPECT_EQ(p["content_base64"], "");
  EXPECT_EQ(p["message"], "Nenhum procedimento elegivel para RAAS nesta selecao.");

  try {
    // The row belongs to team 0001234567, which is not in the allowed list, hence the 403. The
    // null list of the other calls lets their rows through.
    gerar(r::preparar_linhas_raas({pec(RAAS_PA, 1, 1)}, "", ""), Json::array({"9999999999"}));
    FAIL() << "no refusal";
  } catch (const quorvel::common::HttpError& e) {
    EXPECT_EQ(e.status(), 403);
  }
  // A competence before every published catalogue.
  try {
    // The row list is empty, so it is the competence alone that brings the 422.
    r::build_raas_result_payload("_cidade", Json::object(), {}, "202312", {}, "", "");
    FAIL() << "no refusal";
  } catch (const quorvel::common::HttpError& e) {
    EXPECT_EQ(e.status(), 422);
    // rfind with position 0 tests the start of the message and leaves room for more text after it.
    EXPECT_EQ(std::string(e.what()).rfind("Catalogo SIA indisponivel para conferir a competencia 202312.", 0), 0u);
  }
}

}  // namespace
