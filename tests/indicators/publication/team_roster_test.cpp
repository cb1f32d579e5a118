#include "indicators/publication/team_roster.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/update_control.hpp"
#include "support/roster_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

class Roster : public quorvel::testing::RosterWorld {
protected:
  std::vector<std::string> ines(const ordered_json& roster) {
    std::vector<std::string> out;
    for (const auto& e : roster) out.push_back(e["nu_ine"].get<std::string>());
    return out;
  }
};

}  // namespace

TEST_F(Roster, PublishedListOverallCacheAndProfiles) {
  // Without a published list the overall dashboard's teams are the roster,
  // whether the payload is a record or a JSON text.
  cache("'{\"equipes\": [{\"nu_ine\": \" 0002\", \"no_equipe\": \"beta\"}, {\"nu_ine\": \"0002\", \"no_equipe\": "
        "\"Beta\", \"nu_cnes\": \"1\"}, {\"nu_ine\": \"\"}, 5]}'::JSONB");
  const ordered_json perfis = {{"0002", "esf_40"}, {"0009", "esfr_40"}};
  auto roster = o::rol_equipes_publicadas(*cur, world.base, "Q2.2025", ordered_json::object(), perfis);
  ASSERT_EQ(roster.size(), 2u) << roster.dump();
  // The team known only from the profiles is listed by the stand-in name.
  EXPECT_EQ(roster[1], (ordered_json{{"nu_ine", "0009"}, {"no_equipe", "Equipe sem nome"}, {"perfil", "esfr_40"},
                                     {"perfil_aplicado", "esfr_40"}, {"familia", "esfr"}}));
  EXPECT_EQ(roster[0]["no_equipe"], "Beta");
  EXPECT_EQ(roster[0]["nu_cnes"], "1");
  EXPECT_EQ(roster[0]["familia"], "esf");
  EXPECT_TRUE(roster[0]["perfil_confirmado"].is_null());

  // A published list wins over the overall cache; names compare by code point.
  const ordered_json state = {
      {"equipes_aplicadas", {{{"nu_ine", "0003"}, {"no_equipe", "azul"}}, {{"nu_ine", "0004"}, {"no_equipe", "Azul"}}}},
      {"em_carga", {{"0005", "eap_30"}}},
      {"equipes_em_carga", {{{"nu_ine", "0005"}, {"no_equipe", "Frozen"}}}}};
  EXPECT_EQ(ines(o::rol_equipes_publicadas(*cur, world.base, "Q2.2025", state, ordered_json::object())),
            (std::vector<std::string>{"0004", "0003"}));
  // Inside a full load's request the frozen list is the roster, narrowed to the request's teams.
  o::RequestScope scope;
  o::mutable_request_state().perfis_carga = state;
  EXPECT_EQ(ines(o::rol_equipes_publicadas(*cur, world.base, "Q2.2025")), (std::vector<std::string>{"0005"}));
  o::mutable_request_state().team_scope_allowed = {"0004"};
  EXPECT_TRUE(o::rol_equipes_publicadas(*cur, world.base, "Q2.2025").empty());
  o::mutable_request_state().perfis_carga = nullptr;
  EXPECT_EQ(ines(o::rol_equipes_publicadas(*cur, world.base, "Q2.2025", state, ordered_json::object())),
            (std::vector<std::string>{"0004"}));
}
