// The rebuild of a RAAS file from rows edited in the browser, against the
// client's settings row in the own database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "common/http_error.hpp"
#include "db/schema_gate.hpp"
#include "platform/signature.hpp"
#include "db/query.hpp"
#include "sia/raas/config.hpp"
#include "sia/raas/payload.hpp"
#include "sia/raas/schema.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/bpai_checker.hpp"
#include "support/own_db.hpp"

namespace r = quorvel::sia::raas;
namespace s = quorvel::sia;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Each test gets its own database, a temporary directory and a published catalogue. The settings
// table is created but left empty, so a test that needs a settings row inserts it first; without
// one, regeneration is refused.
class RaasRegeneration : public ::testing::Test {
protected:
  void SetUp() override {
    own_ = std::make_unique<quorvel::testing::OwnDatabase>("qraasregen");
    own_->set_schema_version();
    {
      // The scope object lives only for this block, so the table is created inside the migration
      // scope and the tests run after it has ended.
      quorvel::db::SchemaMigrationScope scope;
      s::_ensure_raas_config_table("_cidade");
    }
    own_->exec("CREATE TABLE public.cd_clientes (base TEXT, alias TEXT, co_ibge TEXT)");
    // The process id keeps test processes that run side by side out of each other's files. The
    // directory is cleared before use because an earlier process with the same id may have left
    // one behind.
    raiz_ = fs::temp_directory_path() / ("raas-regen-" + std::to_string(::getpid()));
    fs::remove_all(raiz_);
    catalogo_ = std::make_unique<quorvel::test::PublishedCatalogue>("_cidade", raiz_.string());
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: the catalogue goes before the directory it was
    // given, and the database goes last.
    catalogo_.reset();
    fs::remove_all(raiz_);
    own_.reset();
  }

  // Fixes the unit and the two default codes so that a test varies only the rows and the
  // competence. Output goes below raiz_, where TearDown removes it.
  Json regerar(const Json& linhas, int ano = 2024, int mes = 1) {
    return r::gerar_raas_from_rows("_cidade", ano, mes, linhas, {7, "2345678", "CAPS"}, "115", "001", nullptr,
                                   (raiz_ / "saida").string());
  }

  // Every row built here has the same _row_id and _folha, so two of them belong to one sheet. The
  // dates fall in January 2024, the default competence of regerar.
  static Json linha(const std::string& pa) {
    return {{"_row_id", "raas:1"},        {"_folha", "2345678:cpf:52998224725:20240110:1"},
            {"cnes_unidade", "2345678"},  {"cpf_paciente", "52998224725"},
            {"no_cidadao", "Ana Souza"},  {"data_atendimento", "20240110"},
            {"data_nascimento", "19900301"}, {"sexo_sg", "F"},
            {"procedimento_codigo", pa},  {"data_procedimento", "20240110"},
            {"qtd", 3},                   {"local_atendimento", "C"}};
  }

  std::unique_ptr<quorvel::testing::OwnDatabase> own_;
  fs::path raiz_;
  std::unique_ptr<quorvel::test::PublishedCatalogue> catalogo_;
};

TEST_F(RaasRegeneration, RefusalsComeBeforeAnyWork) {
  // Folds both outcomes into one text: the status and message of an HttpError, or "ok" when
  // nothing is thrown. A refusal that fails to come therefore shows up as a plain mismatch.
  const auto recusa = [&](const Json& linhas, int ano, int mes) {
    try {
      regerar(linhas, ano, mes);
    } catch (const quorvel::common::HttpError& e) {
      return std::to_string(e.status()) + " " + e.what();
    }
    return std::string("ok");
  };
  // The settings table is still empty here, yet the first five cases give their own messages.
  // Competence, row count, row shape and procedure are thus checked before the settings are looked
  // up.
  EXPECT_EQ(recusa(Json::array({linha("0301080014")}), 1999, 1), "422 Competencia RAAS invalida.");
  EXPECT_EQ(recusa(Json::array({linha("0301080014")}), 2024, 13), "422 Competencia RAAS invalida.");
  EXPECT_EQ(recusa(Json::array(), 2024, 1), "422 Nenhuma linha RAAS informada para regenerar.");
  EXPECT_EQ(recusa(Json::array({linha("0301080014"), 5}), 2024, 1),
            "422 Linha RAAS invalida: esperado um objeto por linha.");
  // A procedure of one blank counts as empty, and the message counts rows from 1: the second array
  // entry is "linha 2".
  EXPECT_EQ(recusa(Json::array({linha("0301080014"), linha(" ")}), 2024, 1),
            "422 SIGTAP vazio na linha 2. Informe o procedimento antes de regenerar.");
  EXPECT_EQ(recusa(Json::array({linha("0301080014")}), 2024, 1), "422 Configuracao RAAS nao encontrada.");
  // An inactive row is refused with a different message from a row that is absent.
  own_->exec("INSERT INTO public.raas_entidade_config_cidade (id, uf_codigo, active) VALUES (1, 'PE', FALSE)");
  EXPECT_EQ(recusa(Json::array({linha("0301080014")}), 2024, 1), "422 Configuracao RAAS esta desativada.");
}

TEST_F(RaasRegeneration, EditedRowsBecomeTheFile) {
  own_->exec("INSERT INTO public.raas_entidade_config_cidade (id, nome_orgao_origem, uf_codigo, active)"
             " VALUES (1, 'SMS CIDADE', 'PE', TRUE)");
  Json editada = linha("0301080014");
  editada["no_cidadao"] = "Ana Souza Lima";
  // Both rows share a sheet, but only the first procedure reaches the file. The second is reported
  // in ignored_rows, so the total is 1 while one row is listed as ignored.
  const Json p = regerar(Json::array({editada, linha("0301010048")}));
  EXPECT_EQ(p["arquivo_pronto"], true);
  EXPECT_EQ(p["ignored_loaded"], true);
  EXPECT_EQ(p["total_procedimentos"], 1);
  EXPECT_EQ(p["rows"][0]["no_cidadao"], "Ana Souza Lima");
  EXPECT_EQ(p["rows"][0]["_row_id"], "raas:1");
  EXPECT_EQ(p["ignored_rows"].size(), 1u);
  const auto bytes = quorvel::signature::base64_decode_strict(p["content_base64"].get<std::string>());
  // The decoder returns an optional. The assertion ends the test here if decoding failed, before
  // the value is dereferenced below.
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(quorvel::testing::conferir_arquivo_raas(*bytes), std::vector<std::string>{});
  // The payload keeps the name as it was typed, while the file carries it in capitals.
  EXPECT_NE(bytes->find("ANA SOUZA LIMA"), std::string::npos);
  // Offset 23 counts from zero, so the origin name taken from the settings row begins at character
  // 24 of the header.
  EXPECT_EQ(bytes->substr(23, 10), "SMS CIDADE");
}

// The posted unit and default codes are taken as a fresh generation has
// them: no unit id is the empty text, the CNES its digits, the codes three
// digits.
TEST_F(RaasRegeneration, ThePostedUnitAndCodesAreNormalised) {
  own_->exec("INSERT INTO public.raas_entidade_config_cidade (id, nome_orgao_origem, uf_codigo, active)"
             " VALUES (1, 'SMS CIDADE', 'PE', TRUE)");
  const Json p = r::gerar_raas_from_rows("_cidade", 2024, 1, Json::array({linha("0301080014")}), {0, "234.567-8", ""},
                                         " 7 ", "135001", nullptr, (raiz_ / "saida").string());
  EXPECT_EQ(p["unidade_id"], "");
  EXPECT_EQ(p["unidade_cnes"], "2345678");
  // The blanks around " 7 " are dropped and the digit is padded to "007"; the six digits of
  // "135001" are cut to their last three, "001".
  EXPECT_EQ(p["srv"], "007");
  EXPECT_EQ(p["clf"], "001");
  ASSERT_EQ(p["rows"].size(), 1u) << p.dump();
  EXPECT_EQ(p["rows"][0]["servico"], "007");
  EXPECT_EQ(p["rows"][0]["classificacao"], "001");
  // A unit id other than zero stays a JSON number, whereas the zero above became a text.
  EXPECT_EQ(regerar(Json::array({linha("0301080014")}))["unidade_id"], 7);
}

TEST_F(RaasRegeneration, TheStateCodeComesFromTheMunicipalityWhenTheSettingsHaveNone) {
  own_->exec("INSERT INTO public.raas_entidade_config_cidade (id, nome_orgao_origem, uf_codigo, active)"
             " VALUES (1, 'SMS CIDADE', '', TRUE)");
  // The base "_cidade" is matched to this client without its underscore. The first two digits of
  // 2611606 give the state code 26.
  own_->exec("INSERT INTO public.cd_clientes (base, alias, co_ibge) VALUES ('cidade', 'cidade', '2611606')");
  const Json p = regerar(Json::array({linha("0301080014")}));
  ASSERT_EQ(p["arquivo_pronto"], true) << p.dump();
  const auto bytes = quorvel::signature::base64_decode_strict(p["content_base64"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  // The sheet record follows the 157-character header and its CR LF; its
  // state code is characters 3 and 4.
  EXPECT_EQ(bytes->substr(159, 4), "1526");
  // The next record starts 408 characters after the sheet record, at offset 567. It opens with its
  // type 16 and repeats the state code 26.
  EXPECT_EQ(bytes->substr(159 + 408, 4), "1626");
}

// A client written in mixed case finds its table under the exact name when
// one exists, and otherwise under the folded name every other area uses.
TEST_F(RaasRegeneration, SettingsTablesOfTheExactNameOrTheFoldedOne) {
  own_->exec("INSERT INTO public.raas_entidade_config_cidade (id, nome_orgao_origem, uf_codigo, active)"
             " VALUES (1, 'SMS CIDADE', 'PE', TRUE)");
  // No table with a capital C has been created, so the lookup settles on the folded name, where
  // the inserted row is found.
  EXPECT_EQ(r::raas_table_name("_Cidade"), "raas_entidade_config_cidade");
  EXPECT_EQ(r::get_raas_config("_Cidade")["nome_orgao_origem"], "SMS CIDADE");
  EXPECT_EQ(r::integrador_table_name("_Nova"), "rl_integrador_nova");
  // The quotes matter: PostgreSQL folds an unquoted name to lower case, and the exact-name branch
  // would then not be exercised.
  own_->exec("CREATE TABLE public.\"raas_entidade_config_Velha\" (id SMALLINT PRIMARY KEY, nome_orgao_origem TEXT,"
             " uf_codigo TEXT, active BOOLEAN)");
  own_->exec("INSERT INTO public.\"raas_entidade_config_Velha\" VALUES (1, 'SMS VELHA', 'PE', TRUE)");
  EXPECT_EQ(r::get_raas_config("_Velha")["nome_orgao_origem"], "SMS VELHA");
  {
    quorvel::db::SchemaMigrationScope scope;
    // Only "_Nova" leads to a new table. The other two calls return the name of the table already
    // there, which is why the count below is three and not more.
    EXPECT_EQ(s::_ensure_raas_config_table("_Nova"), "raas_entidade_config_nova");
    EXPECT_EQ(s::_ensure_raas_config_table("_Cidade"), "raas_entidade_config_cidade");
    EXPECT_EQ(s::_ensure_raas_config_table("_Velha"), "raas_entidade_config_Velha");
  }
  // The "C" collation orders by byte value, which puts the capital V before the lower-case c and n
  // whatever the collation of the database.
  const auto tabelas = quorvel::db::fetch_all(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' AND "
      "LOWER(table_name) LIKE 'raas_entidade_config%' ORDER BY table_name COLLATE \"C\"");
  ASSERT_EQ(tabelas.size(), 3u);
  EXPECT_EQ(tabelas[0]["table_name"], "raas_entidade_config_Velha");
  EXPECT_EQ(tabelas[1]["table_name"], "raas_entidade_config_cidade");
  EXPECT_EQ(tabelas[2]["table_name"], "raas_entidade_config_nova");
  // contype 'c' selects check constraints, which leaves the primary key out. The regclass cast
  // raises an error if the table does not exist.
  const auto check = quorvel::db::fetch_one(
      "SELECT conname::TEXT AS nome FROM pg_constraint WHERE contype = 'c' AND "
      "conrelid = 'public.raas_entidade_config_nova'::regclass");
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ((*check)["nome"], "raas_entidade_config_nova_single_row");

  // Past 60 characters: 45 of the table, "_", ten hexadecimal digits of the
  // SHA-1 of table + "_single_row", "_single".
  EXPECT_EQ(s::detail::_raas_single_row_constraint("raas_entidade_config_CampoGrandeDoNorteDaSerra_12"),
            "raas_entidade_config_CampoGrandeDoNorteDaSerra_12_single_row");
  // One more character makes 61, so the name is shortened to 45 + 1 + 10 + 7 = 63 characters, the
  // longest identifier PostgreSQL keeps by default without cutting it.
  EXPECT_EQ(s::detail::_raas_single_row_constraint("raas_entidade_config_CampoGrandeDoNorteDaSerra_123"),
            "raas_entidade_config_CampoGrandeDoNorteDaSerr_61aedd1971_single");
}

}  // namespace
