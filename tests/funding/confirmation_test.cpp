// Confirming a team's modality through the team-profile answers, against a
// synthetic PEC team roll.
#include "funding/team_profiles.hpp"

#include <gtest/gtest.h>

#include "funding/exclusions.hpp"
#include "support/teams_fixture.hpp"

namespace fin = quorvel::funding;
using Json = nlohmann::ordered_json;

namespace {

// Runs a modality answer through finance_confirm_profile and checks both places it shows: the
// exclusion list and the client's stored answers. The set-up leaves one client, conf, with no
// answers and two teams, of which the eCR team 0000000003 is the one confirmed. The test's order
// matters, because the team has to be excluded before a real modality can be seen to bring it
// back.
class FundingConfirmation : public quorvel::testing::EquipesDb {
protected:
  void SetUp() override {
    EquipesDb::SetUp();
    // Exclusions live as settings rows under this key prefix, and finance_excluded_ines reads them
    // back. The test's first check expects exactly one excluded team, so no earlier row for conf
    // may remain.
    own->exec("DELETE FROM public.quorvel_cargas_config WHERE config_key LIKE 'financiamento_nao_calcular:%'");
    cliente("conf");
    own->exec("UPDATE public.cd_clientes SET equipes_perfil = NULL WHERE base = 'conf'");
    unidade(1, "1234567", "UBS CENTRO");
    equipe(1, "0000000003", "ECR RUA", 5);
    equipe(2, "0000000002", "EAP SUL", 2);
  }
};

TEST_F(FundingConfirmation, StoresTheAnswerAndBringsTheTeamBack) {
  fin::finance_confirm_profile("conf", "0000000003", "nao_calcular");
  ASSERT_EQ(fin::finance_excluded_ines("conf"), (std::vector<std::string>{"0000000003"}));

  // The base carries an underscore here and none in the call before, yet both must reach the
  // client conf, or the exclusion would stay in place.
  const Json r = fin::finance_confirm_profile("_conf", "0000000003", "ecr_iii", Json::array({"0000000003"}));
  EXPECT_EQ(r, (Json{{"respostas", {{"0000000003", "ecr_iii"}}},
                     {"familia", "ecr"},
                     {"profile_key", "ecr_iii"},
                     {"profile_label", "eCR · Modalidade III"},
                     {"profile_pending_load", true},
                     {"message", "Modalidade salva. Será aplicada na próxima carga completa do Orvalis 360 (todos os indicadores)."},
                     {"ine", "0000000003"},
                     {"financing_excluded", false},
                     {"finance_refresh", true}}));
  EXPECT_TRUE(fin::finance_excluded_ines("conf").empty());
  EXPECT_EQ(scalar("SELECT equipes_perfil FROM public.cd_clientes WHERE base = 'conf'"), R"({"0000000003": "ecr_iii"})");

  // An option the team's type does not offer is refused by the answer service and changes nothing.
  EXPECT_THROW(fin::finance_confirm_profile("conf", "0000000002", "ecr_i"), std::invalid_argument);
  EXPECT_EQ(scalar("SELECT equipes_perfil FROM public.cd_clientes WHERE base = 'conf'"), R"({"0000000003": "ecr_iii"})");
}

}  // namespace
