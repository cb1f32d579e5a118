// The home module cards and the PBF completion stages.
#include <gtest/gtest.h>

#include "web/pages/module_tables.hpp"

namespace web = quorvel::web;

namespace {

// Fixes the number and order of the home cards, then spot-checks texts, an icon and a shared
// accent by position, along with the two ends of the completion stages. Moving a card therefore
// also breaks the checks by index.
TEST(ModuleTables, HomeCardsInOrder) {
  const auto& cards = web::HOME_CLIENT_MODULES();
  // Has to stop the test on a mismatch, because the loop runs to cards.size() and a longer list
  // would read past the 13 names in order.
  ASSERT_EQ(cards.size(), 13u);
  const char* order[] = {"financiamento_aps", "orvalis_360", "tarnel_360", "pbf_saude",  "inteligencia_aps",
                         "agenda",            "real_time",   "esus_sisreg", "pesquisa_satisfacao",
                         "powerbi_embed",     "bpai",        "raas",       "whatsapp_api"};
  for (std::size_t i = 0; i < cards.size(); ++i) {
    EXPECT_EQ(cards[i].config, order[i]);
    EXPECT_EQ(cards[i].signals.size(), 3u) << cards[i].config;
  }
  EXPECT_EQ(cards[0].signals[2], "Projeção");
  EXPECT_EQ(cards[5].signals[2], "Link público");
  EXPECT_EQ(cards[12].icon, "fa-brands fa-whatsapp");
  EXPECT_EQ(cards[1].accent, cards[12].accent);
  EXPECT_EQ(cards[3].title, "VUR id Ovave");
  EXPECT_EQ(web::PBF_COMPLETION_STAGES.back(), "ACOMP");
  EXPECT_EQ(web::PBF_COMPLETION_STAGES.front(), "BENEFICIARIO");
}

}  // namespace
