// Narrowing an overall payload to a user's teams.
#include "funding/scoped_payload.hpp"

#include <gtest/gtest.h>

namespace fin = quorvel::funding;
using Json = nlohmann::ordered_json;

namespace {

// A mix of regular and awkward entries: an INE with spaces around it, an item that is not an
// object, a team without an INE, and a profile key with a leading space.
Json payload() {
  return {
      {"equipes",
       Json::array({{{"nu_ine", "0001"}, {"nome", "Azul"}},
                    {{"nu_ine", " 0002 "}, {"nome", "Verde"}},
                    "not a team",
                    {{"nome", "sem INE"}},
                    {{"nu_ine", "0003"}, {"nome", "Rosa"}}})},
      {"perfis_aplicados", {{"0001", "esf_40"}, {" 0002", "eap_30"}, {"0003", "esb_i_comum"}}},
      {"enquadramentos_aplicados", {{"0002", "eap_20"}}},
      {"regra_versao", 7},
      {"resumo", {{"total", 3}}},
  };
}

TEST(FundingScopedPayload, UnrestrictedUserGetsTheWholePayload) {
  // A null list means no restriction, so the payload comes back unchanged. A payload that is not
  // an object gives an empty object, or an empty team list when there is a restriction.
  EXPECT_EQ(fin::_finance_scoped_payload(payload(), nullptr), payload());
  EXPECT_EQ(fin::_finance_scoped_payload("texto", nullptr), Json::object());
  EXPECT_EQ(fin::_finance_scoped_payload(nullptr, Json::array({"0001"})), (Json{{"equipes", Json::array()}}));
}

TEST(FundingScopedPayload, RestrictedUserGetsOnlyAllowedTeams) {
  // The team's INE is trimmed before the comparison, so " 0002 " passes and keeps its spaces in
  // the result. Keys outside the three shown, such as regra_versao, are dropped.
  const Json scoped = fin::_finance_scoped_payload(payload(), Json::array({"0002", "0003"}));
  const Json expected = {
      {"equipes", Json::array({{{"nu_ine", " 0002 "}, {"nome", "Verde"}}, {{"nu_ine", "0003"}, {"nome", "Rosa"}}})},
      {"perfis_aplicados", {{"0003", "esb_i_comum"}}},  // keys match exactly: " 0002" is left out
      {"enquadramentos_aplicados", {{"0002", "eap_20"}}},
  };
  EXPECT_EQ(scoped, expected);

  // An empty list is the opposite of null: the user may see no team at all.
  const Json none = fin::_finance_scoped_payload(payload(), Json::array());
  EXPECT_EQ(none, (Json{{"equipes", Json::array()},
                        {"perfis_aplicados", Json::object()},
                        {"enquadramentos_aplicados", Json::object()}}));

  // Records that are missing or not an object are left out of the result, unlike records without a
  // match, which stay as an empty object.
  Json without_records = payload();
  without_records["perfis_aplicados"] = Json::array();
  without_records.erase("enquadramentos_aplicados");
  EXPECT_EQ(fin::_finance_scoped_payload(without_records, Json::array({"0001"})),
            (Json{{"equipes", Json::array({{{"nu_ine", "0001"}, {"nome", "Azul"}}})}}));
}

}  // namespace
