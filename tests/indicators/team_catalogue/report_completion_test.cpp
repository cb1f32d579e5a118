// Summary completion of R1 and the per-person reports with the report's
// roster teams that have no data.
#include "indicators/team_catalogue/report_completion.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "indicators/engine/update_control.hpp"
#include "support/roster_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

// The derived class only gives the suite its own name; the cursor, the world and the cache helper
// come from the base fixture.
class ReportCompletion : public quorvel::testing::RosterWorld {};

}  // namespace

TEST_F(ReportCompletion, ListsTheReportsTeamsWithoutData) {
  cache("'{\"equipes\": [{\"nu_ine\": \"0003\", \"no_equipe\": \"Rio\"}, {\"nu_ine\": \"0001\", \"no_equipe\": "
        "\"Centro\"}]}'::JSONB");
  // The cached roster has no team type, so the applied profiles stored here are what tell
  // riverside team 0003 from 0001.
  o::set_update_control(*cur, world.base, "orvalis_360", "equipes_perfil", "Q2.2025", "success", 0,
                        ordered_json{{"aplicados", {{"0003", "esfr_40"}, {"0001", "esf_40"}}}});
  ordered_json payload = {
      {"data", {{{"nu_ine", "0003"}, {"denominador", 0}, {"percentual", 50}, {"classificacao", "Ótimo"}}}},
      {"competencias", {{{"denominador", "5"}, {"percentual", 10}, {"classificacao", "Bom"}}, {{"percentual", 1}}}},
      {"totals", {{"denominador", 0}, {"percentual", 3}, {"percentual_agregado", 4}, {"classificacao", "Bom"}}}};
  // A copy taken before any call, because completion edits its argument in place; a report outside
  // this group must leave it equal to the copy.
  const ordered_json outro = payload;
  ordered_json c1 = payload;
  EXPECT_EQ(o::completar_relatorio_equipes(*cur, world.base, "Q2.2025", "c1_mais_acesso", c1), outro);

  auto& r1 = o::completar_relatorio_equipes(*cur, world.base, "Q2.2025", "r1_mais_acesso", payload);
  // The result is a reference to the caller's own payload, not a new object.
  EXPECT_EQ(&r1, &payload);
  // Only the riverside team belongs to R1, and its only row has no denominator.
  ASSERT_EQ(payload["equipes_sem_dados"].size(), 1u) << payload.dump();
  EXPECT_EQ(payload["equipes_sem_dados"][0]["nu_ine"], "0003");
  EXPECT_EQ(payload["equipes_sem_dados"][0]["mensagem"], "Sem dados para apresentar ou avaliar neste quadrimestre.");
  EXPECT_EQ(payload["searchable"]["nu_ine_no_equipe"], (ordered_json{{"0003", "Rio"}}));
  EXPECT_EQ(payload["totals"]["equipes"], 1);
  EXPECT_EQ(payload["totals"]["equipes_sem_dados"], 1);
  // A zero denominator means nothing was measured, so the stored 3 and 4 are cleared to null and
  // the band to empty text.
  EXPECT_TRUE(payload["totals"]["percentual"].is_null());
  EXPECT_TRUE(payload["totals"]["percentual_agregado"].is_null());
  EXPECT_EQ(payload["totals"]["classificacao"], "");
  EXPECT_TRUE(payload["data"][0]["percentual"].is_null());
  // The text "5" is a positive denominator, so this period keeps its values; the next one has no
  // denominator and loses its percentage.
  EXPECT_EQ(payload["competencias"][0]["percentual"], 10);
  EXPECT_EQ(payload["competencias"][0]["classificacao"], "Bom");
  EXPECT_TRUE(payload["competencias"][1]["percentual"].is_null());

  // A denominator that is not a number is an error and must not pass for a team without data.
  ordered_json ruim = {{"data", {{{"nu_ine", "0003"}, {"denominador", "x"}}}}};
  EXPECT_THROW(o::completar_relatorio_equipes(*cur, world.base, "Q2.2025", "r1_mais_acesso", ruim),
               std::invalid_argument);
}
