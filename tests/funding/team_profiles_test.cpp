// The operator's modality choice and confirmation, and whether a profile had
// a quality table in force.
#include "funding/team_profiles.hpp"

#include <gtest/gtest.h>

#include "funding/exclusions.hpp"
#include "support/funding_world.hpp"

namespace fin = quorvel::funding;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

// Rows for esfr_40 sit on either side of its first month: 202507 gives true, while 2025-08, the
// same kind of month written with a dash, gives false. Being old is not enough to give true, since
// esf_40 and nao_calcular give false even for 202001.
TEST(FundingProfileVigencia, ProfilesWithoutAQualityTableInForce) {
  const struct {
    const char* key;
    Json competencia;
    bool sem;
  } casos[] = {
      {"esfr_40", "202507", true},  {"esfr_40", "2025-08", false}, {"esfr_40", "", false},
      {"ecr_iii", "202412", true},  {"esb_i_30h", "202512", true}, {"esb_i_30h", "202601", false},
      {"esf_40", "202001", false},  {"nao_calcular", "202001", false}, {"", "202001", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.key) + " " + c.competencia.dump());
    EXPECT_EQ(fin::finance_perfil_sem_vigencia(c.key, c.competencia), c.sem);
  }
}

class FundingOperatorModality : public quorvel::testing::FundingDb {
protected:
  void SetUp() override {
    FundingDb::SetUp();
    cliente("cidade");
    // ConfirmationExcludesOrRefuses later expects equipes_perfil to be null, so a value left from
    // the client's creation would spoil that check.
    own->exec("UPDATE public.cd_clientes SET equipes_perfil = NULL, eap_equipes_20h = NULL WHERE base = 'cidade'");
  }
  // Turns the exception into its message so that a table of cases can compare texts. Only
  // std::invalid_argument is caught, so another exception type fails the test. When the save is
  // accepted, the row it wrote stays in the table.
  static std::string refusal(const Json& base, const Json& ine, const Json& key) {
    try {
      fin::finance_save_enquadramento(base, ine, key, "esb", "ESB NORTE", "ana");
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  }
  // Counts over all bases, so a row written under another spelling of the base is noticed too.
  static long long rows() {
    return db::fetch_one("SELECT count(*) AS n FROM public.orvalis_360_equipe_enquadramento")->at("n").get<long long>();
  }
};

TEST_F(FundingOperatorModality, SavesFreezesPublishedProfilesAndIncludesTheTeamAgain) {
  const Json esb = {{"nu_ine", "0007"}, {"no_equipe", "ESB NORTE"}, {"indicadores", {{"b1_primeira_consulta", {}}}}};
  geral("_cidade", "Q1.2025", {{"regra_versao", 10}, {"equipes", {esb}}}, "2025-05-01 10:00+00");
  // The team is excluded first so that the save below has an exclusion to lift.
  fin::finance_set_calculation_excluded("cidade", "0007", true);

  // The underscore before the base and the spaces around the INE and the key are deliberate: the
  // row read below must hold cidade, 0007 and esb_ii_comum.
  const Json answer = fin::finance_save_enquadramento("_cidade", " 0007 ", " esb_ii_comum ", "esb", "ESB NORTE", "ana");
  EXPECT_EQ(answer, (Json{{"ine", "0007"}, {"financing_excluded", false}, {"finance_refresh", true}}));
  EXPECT_TRUE(fin::finance_excluded_ines("cidade").empty());
  const auto row = db::fetch_one("SELECT base, nu_ine, grupo, profile_key, no_equipe, definido_por"
                                 " FROM public.orvalis_360_equipe_enquadramento");
  EXPECT_EQ(*row, (Json{{"base", "cidade"}, {"nu_ine", "0007"}, {"grupo", "esb"}, {"profile_key", "esb_ii_comum"},
                        {"no_equipe", "ESB NORTE"}, {"definido_por", "ana"}}));
  // The published payload keeps the estimate that applied before the choice.
  const Json frozen = stored("_cidade", "Q1.2025");
  EXPECT_EQ(frozen["perfis_aplicados"], (Json{{"0007", "esb_i_comum"}}));
  EXPECT_EQ(fin::finance_enquadramentos("cidade"), (Json{{"0007", "esb_ii_comum"}}));
  const std::string group = fin::finance_team_group(esb);
  // The operator's choice is passed in as well, yet the profile frozen in the payload wins.
  // Without a payload, as in the next check, the choice esb_ii_comum applies.
  EXPECT_EQ(fin::finance_applied_team_profile(esb, group, frozen, fin::finance_enquadramentos("cidade"))["key"],
            "esb_i_comum");
  EXPECT_EQ(fin::finance_team_profile(esb, group, fin::finance_enquadramentos("cidade"))["key"], "esb_ii_comum");

  // This second save removes the stored choice, so the row read above is gone and the count is
  // zero.
  EXPECT_EQ(fin::finance_save_enquadramento("cidade", "0007", "")["finance_refresh"], false);
  EXPECT_EQ(rows(), 0);
}

// Seven cases are refused and the last one is accepted. The keys nao_calcular and esf_41 get the
// same message, while eap_20 and ecr_ii are known profiles that need a confirmation instead of a
// plain save.
TEST_F(FundingOperatorModality, RefusesWithoutWriting) {
  const struct {
    Json base, ine, key;
    std::string message;
  } casos[] = {
      {"cidade", " ", "esf_40", "Base ou INE não informado."},
      {"__", "1", "esf_40", "Base ou INE não informado."},
      {"cidade", "1", "nao_calcular", "Modalidade inválida."},
      {"cidade", "1", "esf_41", "Modalidade inválida."},
      {"cidade", "1", "eap_20", "Esta modalidade exige a confirmação de perfil na coluna Modalidade do Financiamento APS."},
      {"cidade", "1", "ecr_ii", "Esta modalidade exige a confirmação de perfil na coluna Modalidade do Financiamento APS."},
      {"outra", "1", "esf_40", "Cliente não encontrado."},
      {"cidade", "1", "esf_40", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.key.dump());
    EXPECT_EQ(refusal(c.base, c.ine, c.key), c.message);
  }
  // Counted once after the loop: the one row belongs to the accepted case, so a refused case that
  // had written a row would raise the number.
  EXPECT_EQ(rows(), 1);
}

TEST_F(FundingOperatorModality, ThePlainFormWinsWhenBothFormsHoldAChoice) {
  // INE 0007 is stored under both spellings of the base and 0008 only under the underscored one,
  // so the result must prefer the plain row without dropping the other.
  own->exec("INSERT INTO public.orvalis_360_equipe_enquadramento (base, nu_ine, profile_key) VALUES"
            " ('cidade', '0007', 'esb_i_comum'), ('_cidade', '0007', 'esb_ii_quil'), ('_cidade', '0008', 'esf_40')");
  // An ordered_json comparison depends on key order. Parsing both sides as plain json sorts the
  // keys, so the row order of the query does not matter.
  EXPECT_EQ(nlohmann::json::parse(fin::finance_enquadramentos("_cidade").dump()),
            nlohmann::json::parse(R"({"0007": "esb_i_comum", "0008": "esf_40"})"));
}

TEST_F(FundingOperatorModality, ConfirmationExcludesOrRefuses) {
  try {
    fin::finance_confirm_profile("cidade", "0009", "  ");
    // Reached only if the blank choice raises nothing, which would otherwise let the test pass
    // without checking the message.
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Escolha a modalidade da equipe.");
  }
  // The padded nao_calcular is trimmed and excludes the team, although a plain save refuses that
  // key.
  EXPECT_EQ(fin::finance_confirm_profile("cidade", "0009", " nao_calcular ", Json::array({"0009"})),
            (Json{{"ine", "0009"}, {"financing_excluded", true}, {"finance_refresh", true}}));
  EXPECT_EQ(fin::finance_excluded_ines("cidade"), (std::vector<std::string>{"0009"}));
  EXPECT_TRUE(db::fetch_one("SELECT equipes_perfil FROM public.cd_clientes WHERE base = 'cidade'")->at("equipes_perfil").is_null());
  // The answer service's refusal passes through, and the team stays excluded.
  EXPECT_THROW(fin::finance_confirm_profile("cidade", "0009", "ecr_i", Json::array({"0001"})), std::exception);
  // Read again after the throw, because an exclusion lifted before the refusal would show up here.
  EXPECT_EQ(fin::finance_excluded_ines("cidade"), (std::vector<std::string>{"0009"}));
}

}  // namespace
