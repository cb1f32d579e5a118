/*
 * Checks how a request is narrowed to its permitted teams and how riverside teams are left out of
 * queries. The permitted list is normalised from the request body and held in the state of the
 * current RequestScope, where the SQL filters and the JSON answer filter read it. Each SQL filter
 * appends its value to the caller's parameters and numbers its placeholder from their count, so
 * text and parameters must travel together. The riverside teams come from a replaceable provider
 * or from the team profiles in force.
 */
#include "indicators/engine/team_scope.hpp"

#include <gtest/gtest.h>

#include "indicators/engine/request_state.hpp"
#include "indicators/engine/masking.hpp"
#include "support/pg_test.hpp"
#include "support/own_db.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_profiles.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;
using V = std::vector<std::string>;

// An empty list falls through to the next accepted key. Text is split at commas, trimmed and
// stripped of repeats in order of first appearance, so " 1 , ,2,1 , 3" gives 1, 2, 3. In a list,
// 0, null, false and "" are dropped, and 12 and " 12 " count as one team.
TEST(OrvalisEscopo, NormalizeScope) {
  struct Case {
    const char* body;
    V expected;
  } cases[] = {
      {R"({"equipes_permitidas":[],"allowed_equipes":["0001"]})", {"0001"}},
      {R"({"allowedTeams":" 1 , ,2,1 , 3"})", {"1", "2", "3"}},
      {R"({"equipes_permitidas":{"ines":[],"equipes":["7","8"]}})", {"7", "8"}},
      {R"({"equipes_permitidas":123})", {}},
      {R"({"equipes_permitidas":true})", {}},
      {R"({"equipes_permitidas":[12, 0, null, false, "", " 12 ", "x"]})", {"12", "x"}},
      {R"({})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(o::normalize_team_scope_payload(ordered_json::parse(c.body)), c.expected) << c.body;
  EXPECT_THROW(o::normalize_team_scope_payload(ordered_json::parse("[1]")), std::invalid_argument);
}

// An empty scope means no restriction, not an empty result: no condition, no parameter, and the
// payload unchanged.
TEST(OrvalisEscopo, FiltersWithoutScope) {
  o::RequestScope scope;
  V wh;
  quorvel::db::Params params;
  o::add_allowed_equipes_filter(wh, params);
  EXPECT_TRUE(wh.empty());
  EXPECT_EQ(o::allowed_equipes_sql_filter(params), "");
  EXPECT_TRUE(params.empty());
  EXPECT_TRUE(o::allowed_equipes_named_params().empty());
  ordered_json payload = {{"nu_ine", "9"}};
  EXPECT_EQ(o::apply_team_scope_to_payload(payload), payload);
}

TEST(OrvalisEscopo, FiltersWithScopeAndIsolation) {
  {
    o::RequestScope scope;
    o::set_team_scope({"1", "2"});
    V wh = {"quad = $1"};
    quorvel::db::Params params = {"Q1.2025"};
    o::add_allowed_equipes_filter(wh, params);
    ASSERT_EQ(wh.size(), 2u);
    // One parameter was already there, so the new one is $2. The next filter finds two and takes
    // $3.
    EXPECT_EQ(wh[1], "nu_ine = ANY($2::TEXT[])");
    EXPECT_EQ(params[1].text(), "{\"1\",\"2\"}");
    EXPECT_EQ(o::allowed_equipes_sql_filter(params), " AND nu_ine = ANY($3::TEXT[])");
    EXPECT_EQ(o::allowed_equipes_named_params().dump(), R"({"allowed_equipes":["1","2"]})");
    {
      o::RequestScope inner;  // another request starts unrestricted
      EXPECT_TRUE(o::current_allowed_equipes().empty());
    }
    // The end of the inner scope must bring back the outer request's teams, not clear them.
    EXPECT_EQ(o::current_allowed_equipes(), (V{"1", "2"}));
  }
  EXPECT_TRUE(o::current_allowed_equipes().empty());
  EXPECT_EQ(o::pg_text_array({"a\"b", "c\\"}), R"({"a\"b","c\\"})");
}

TEST(OrvalisEscopo, AnswerFilter) {
  o::RequestScope scope;
  o::set_team_scope({"1"});
  ordered_json payload = ordered_json::parse(R"({
    "rows": [{"nu_ine":"1","a":1},{"nu_ine":"2"},{"x":1},{"nu_ine":""},{"nu_ine":null},
             {"nu_ine":"","ine":"1"},{"ine":" 1 "},"text",[{"nu_ine":"2"}]],
    "por_equipe": {"k1": {"nu_ine":"1"}, "k2": {"nu_ine":"2"}},
    "nu_ine_no_equipe": {"1":"A","2":"B"},
    "filtro": {"nu_ine_no_equipe": ["1","2"]},
    "aceito": {"nu_ine":"1","esb_referencias":[{"nu_ine":"2"}],"equipes_referencia":[{"nu_ine":"3"}]}
  })");
  const ordered_json original = payload;
  auto out = o::apply_team_scope_to_payload(payload);
  EXPECT_EQ(payload, original);
  // Team 2 goes, and so do rows whose nu_ine is empty or null, even with a permitted ine beside
  // it. A row with no team key stays, " 1 " matches after trimming, and the nested list is
  // filtered in turn, which leaves [].
  EXPECT_EQ(out["rows"].dump(), R"([{"nu_ine":"1","a":1},{"x":1},{"ine":" 1 "},"text",[]])");
  // An object held under a key is emptied, not removed, so k2 remains as {}.
  EXPECT_EQ(out["por_equipe"].dump(), R"({"k1":{"nu_ine":"1"},"k2":{}})");
  EXPECT_EQ(out["nu_ine_no_equipe"].dump(), R"({"1":"A"})");
  // Under this key a map loses the entries of other teams, but a plain list of codes is kept
  // whole.
  EXPECT_EQ(out["filtro"]["nu_ine_no_equipe"], ordered_json({"1", "2"}));
  // The two reference lists keep teams 2 and 3 although they are outside the scope.
  EXPECT_EQ(out["aceito"]["esb_referencias"].size(), 1u);
  EXPECT_EQ(out["aceito"]["equipes_referencia"].size(), 1u);
  EXPECT_EQ(o::apply_team_scope_to_payload(ordered_json{{"nu_ine", "2"}, {"a", 1}}), ordered_json::object());
  // Masking off still narrows to the scope.
  EXPECT_EQ(o::mask_patient_payload(ordered_json::array({{{"nu_ine", "2"}}}), true, false), ordered_json::array());
}

TEST(OrvalisEscopo, RiversideExclusion) {
  // The riverside list comes from the profile publication; a fixed provider stands in.
  V list;
  // The lambda holds `list` by reference, so assigning to it later changes what the provider
  // answers. The provider outlives the test body unless it is reset, which the last line does
  // before `list` goes away.
  o::set_riverside_ines_provider([&](quorvel::db::Cursor&, const std::string&, const std::string&) { return list; });
  quorvel::testing::TempDatabase tdb("s8esc");
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = tdb.name();
  auto conn = quorvel::db::Connection::open(quorvel::db::Keywords(kw.begin(), kw.end()));
  quorvel::db::Cursor cur(*conn);
  quorvel::db::Params params;
  V wh;
  EXPECT_EQ(o::excluir_esfr_filtro(cur, "_b", params), "");
  o::excluir_esfr_nominal(cur, "_b", "c1_mais_acesso", wh, params);
  EXPECT_TRUE(wh.empty());
  list = {"9", "10"};
  EXPECT_EQ(o::excluir_esfr_filtro(cur, "_b", params), " AND NOT (nu_ine = ANY($1::TEXT[]))");
  // The codes are sorted as text, so "10" comes before "9".
  EXPECT_EQ(params[0].text(), R"({"10","9"})");
  for (const char* r : {"b1_primeira_consulta", "m1_media_atendimentos", "cad_acomp", "r1_mais_acesso"}) {
    o::excluir_esfr_nominal(cur, "_b", r, wh, params);
    EXPECT_TRUE(wh.empty()) << r;
  }
  o::excluir_esfr_nominal(cur, "_b", "c6_pessoa_idosa", wh, params);
  ASSERT_EQ(wh.size(), 1u);
  // The placeholder is $2 because the four reports above added no parameter. The IS NULL branch
  // keeps rows without a team, which NOT (NULL = ANY(...)) alone would drop.
  EXPECT_EQ(wh[0], "(nu_ine IS NULL OR NOT (nu_ine = ANY($2::TEXT[])))");
  o::set_riverside_ines_provider(nullptr);
}

TEST(OrvalisEscopo, RiversideFromProfilesInForce) {
  quorvel::testing::OwnDatabase own("s8esfr");
  {
    quorvel::db::SchemaMigrationScope scope;
    auto c = quorvel::db::connect();
    quorvel::db::Cursor cur(*c);
    quorvel::indicators::ensure_update_control_table(cur);
    quorvel::indicators::ensure_orvalis_geral_cache_table(cur);
    c->commit();
  }
  own.set_schema_version();
  auto conn = quorvel::db::connect();
  quorvel::db::Cursor cur(*conn);
  o::RequestScope scope;
  // No snapshot: the published overall payload decides.
  cur.execute(
      "INSERT INTO orvalis_360_geral_cache (base, quadrimestre, payload) VALUES ('_b','Q1.2025',"
      "'{\"equipes\":[{\"nu_ine\":\"5\",\"perfil\":\"esfr_40\"},{\"nu_ine\":\"6\",\"perfil\":\"esf_40\"}]}')");
  // Only team 5 carries the requested profile. Each later step adds a source of higher rank and
  // leaves the lower ones in place, so the result shows which one wins.
  EXPECT_EQ(o::ines_do_perfil(cur, "_b", "esfr_40", "Q1.2025"), V{"5"});
  // The published snapshot wins over the derivation.
  cur.execute(
      "INSERT INTO orvalis_360_controle (base, painel, report, quadrimestre, status, state) VALUES "
      "('_b','orvalis_360','equipes_perfil','Q1.2025','success','{\"aplicados\":{\"7\":\"esfr_40\",\"6\":\"esfr_40\"}}')");
  quorvel::db::Params params;
  EXPECT_EQ(o::excluir_esfr_filtro(cur, "_b", params, "Q1.2025"), " AND NOT (nu_ine = ANY($1::TEXT[]))");
  EXPECT_EQ(params[0].text(), R"({"6","7"})");
  // Inside a full load the request's frozen profiles are in force.
  o::mutable_request_state().perfis_carga = {{"em_carga", {{"9", "esfr_40"}}}, {"aplicados", {{"7", "esfr_40"}}}};
  // em_carga outranks aplicados within the frozen profiles, and both outrank the stored snapshot:
  // 9 is returned, not 7 or 6.
  EXPECT_EQ(o::ines_do_perfil(cur, "_b", "esfr_40", "Q1.2025"), V{"9"});
}
