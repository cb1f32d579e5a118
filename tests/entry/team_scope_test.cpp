// One rule for the teams of a client, across the pages: a synthetic
// municipality whose PEC also holds a unit of the neighbouring municipality
// 3509502 (with its teams), loaded through the engine's own load path as an
// administrator's generation of every report runs it. The user editor, the
// team-profile questionnaire, every report dashboard, the overall score and
// the funding projection name the same teams, those of the client's own
// units, and no money goes to a team of the neighbouring unit.
//
// Expected teams, from the generator's layout (1,000 persons: two units of
// the client and the neighbouring one; two eSF and one eSB team per unit, an
// eMulti team on the first and on the neighbouring unit; team n has the INE
// 1000000 + 13 n, ten digits): the client's 1 to 7, the neighbour's 8 to 11.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "db/db.hpp"
#include "entry/orvalis_geral_port.hpp"
#include "funding/engine_port.hpp"
#include "funding/projection.hpp"
#include "funding/snapshot.hpp"
#include "indicators/dispatch/dispatcher.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/manual/worker.hpp"
#include "routing/team_lists.hpp"
#include "support/engine_world.hpp"
#include "support/exemplo_client.hpp"
#include "support/manual_load.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "teams/questionnaire.hpp"

namespace t = quorvel::testing;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using Ines = std::set<std::string>;

namespace {

constexpr const char* QUAD = "Q2.2025";

std::string ine_of_team(int n) {
  std::string digits = std::to_string(1000000 + 13 * n);
  return std::string(10 - digits.size(), '0') + digits;
}

Ines teams_numbered(int first, int last) {
  Ines out;
  for (int n = first; n <= last; ++n) out.insert(ine_of_team(n));
  return out;
}

const Ines CLIENT = teams_numbered(1, 7);
const Ines NEIGHBOUR = teams_numbered(8, 11);

// The trimmed INE texts under `key` of every record of a list.
Ines ines_of(const ordered_json& rows, const char* key) {
  Ines out;
  for (const auto& r : rows)
    if (r.is_object() && r.contains(key) && r[key].is_string() && !r[key].get<std::string>().empty())
      out.insert(r[key].get<std::string>());
  return out;
}

// Every team an answer names: each nu_ine, at any depth, and each key of a
// team-choice map (nu_ine_no_equipe).
void named_teams(const ordered_json& v, Ines& out) {
  if (v.is_array()) {
    for (const auto& x : v) named_teams(x, out);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [k, x] : v.items()) {
    if (k == "nu_ine" && x.is_string() && !x.get<std::string>().empty()) out.insert(x.get<std::string>());
    if (k == "nu_ine_no_equipe" && x.is_object())
      for (const auto& [ine, _] : x.items()) out.insert(ine);
    named_teams(x, out);
  }
}

// The client "exemplo" (IBGE 3550308) of an installed own database, its PEC
// the synthetic municipality, every report of Q2.2025 loaded once for the suite.
class OneMunicipality : public ::testing::Test {
protected:
  static inline t::OwnDatabase* own = nullptr;
  static inline t::TempDatabase* pec = nullptr;
  static inline std::shared_ptr<quorvel::http::Application> engine;
  static inline t::ScopedEnv* secret = nullptr;
  static inline t::ScopedEnv* mode = nullptr;
  static inline bool loaded = false;

  static void SetUpTestSuite() {
    // The load route checks the load token, derived from the session secret.
    secret = new t::ScopedEnv("QUORVEL_V2_SECRET_KEY", "segredo-do-teste-de-equipes");
    mode = new t::ScopedEnv("ORVALIS_APP_MODE", nullptr);
    own = new t::OwnDatabase("qscope");
    pec = new t::TempDatabase("qscopepec");
    t::install_exemplo_client(pec->name(), 1000);
    quorvel::indicators::EngineOptions scheduler;
    scheduler.handler = quorvel::indicators::orvalis360;
    loaded = t::load_every_report(quorvel::indicators::build_engine_app("scheduler", std::move(scheduler)), "_exemplo",
                                  "Município de Exemplo", QUAD, 600);
    quorvel::indicators::EngineOptions pub;
    pub.handler = quorvel::indicators::orvalis360;
    engine = quorvel::indicators::build_engine_app("public", std::move(pub));
    quorvel::entry::install_orvalis_geral();
  }
  static void TearDownTestSuite() {
    quorvel::funding::install_orvalis(nullptr);
    engine.reset();
    delete pec;
    delete own;
    delete mode;
    delete secret;
    pec = nullptr;
    own = nullptr;
    mode = secret = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(loaded) << "a carga de todos os relatorios nao terminou"; }

  // A dashboard answer of the public engine, as the panel asks it.
  static ordered_json dashboard(const std::string& report) {
    const auto answer = t::EngineWorld::post(*engine, "/orvalis360",
                                             {{"base", "_exemplo"}, {"quad", QUAD}, {"report", report},
                                              {"origem", "dashboard"}, {"page_cache", true}, {"limit", 5000},
                                              {"last_id", 0}, {"populacaoIBGE", nullptr}});
    EXPECT_EQ(answer.status, 200) << report << ": " << answer.text;
    return answer.body;
  }
};

TEST_F(OneMunicipality, EveryListOfTeamsHoldsTheClientsOwnTeams) {
  const auto client = db::fetch_one("SELECT id_cliente FROM public.cd_clientes WHERE alias = 'exemplo'");
  const long long id = (*client)["id_cliente"].get<long long>();
  EXPECT_EQ(ines_of(quorvel::routing::_available_teams(id), "nu_ine"), CLIENT);
  EXPECT_EQ(ines_of(quorvel::teams::listar("exemplo", std::nullopt, QUAD)["equipes"], "nu_ine"), CLIENT);
  // A team of the neighbouring unit takes no profile answer of the client.
  try {
    quorvel::teams::responder("exemplo", *NEIGHBOUR.begin(), "esf_40");
    ADD_FAILURE() << "resposta aceita para equipe de outro municipio";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Equipe não encontrada entre as equipes ativas do e-SUS.");
  }
  // Every report dashboard names only the client's teams.
  for (const auto& report : quorvel::indicators::MANUAL_DASHBOARD_CACHE_REPORTS()) {
    Ines named;
    named_teams(dashboard(report), named);
    EXPECT_TRUE(std::includes(CLIENT.begin(), CLIENT.end(), named.begin(), named.end())) << report;
  }
}

// The overall score lists the same teams as the editor; each component holds
// the teams of its families (eSF 4, eSB 2, eMulti 1 here; Componente II the
// eSF and eAP teams), and each indicator is summarised over the teams of its
// component, of which those with a result are the evaluated ones.
TEST_F(OneMunicipality, TheOverallScoreCountsTheClientsTeamsInEveryBlock) {
  const ordered_json geral = dashboard("geral");
  EXPECT_EQ(ines_of(geral["equipes"], "nu_ine"), CLIENT);
  EXPECT_EQ(geral["totals"]["equipes"], CLIENT.size());
  const ordered_json expected = {{"cad_acomp", 4}, {"esf_eap", 4}, {"esb", 2}, {"emulti", 1},
                                 {"esfr", 0},      {"eapp", 0},    {"ecr", 0}};
  for (const auto& [component, count] : expected.items()) {
    SCOPED_TRACE(component);
    const ordered_json& present = geral["presenca_equipes"][component];
    EXPECT_EQ(present.size(), count.get<std::size_t>());
    for (const auto& ine : present) EXPECT_TRUE(CLIENT.count(ine.get<std::string>()));
  }
  const ordered_json components = {{"cad_acomp", "cad_acomp"}, {"c", "esf_eap"}, {"b", "esb"}, {"m", "emulti"}};
  for (const auto& item : geral["indicadores"]) {
    const std::string key = item["key"];
    SCOPED_TRACE(key);
    const std::string component = key == "cad_acomp" ? "cad_acomp" : components[key.substr(0, 1)].get<std::string>();
    EXPECT_EQ(item["equipes_total"], geral["presenca_equipes"][component].size());
    EXPECT_LE(item["equipes"].get<std::size_t>(), item["equipes_total"].get<std::size_t>());
  }
}

// The funding projection calculates the teams of the overall score, no other:
// the same teams in the quadrimester rows, the monthly rows and the group
// counts, none of the neighbouring unit.
TEST_F(OneMunicipality, FundingCalculatesTheTeamsOfTheOverallScoreOnly) {
  const ordered_json context = {
      {"base_suffix", "_exemplo"}, {"base", "exemplo"}, {"quad_atual", QUAD}, {"co_ibge", "3550308"}};
  const ordered_json snapshot = quorvel::funding::finance_snapshot(context);
  EXPECT_EQ(ines_of(snapshot["payload"]["equipes"], "nu_ine"), CLIENT);
  const ordered_json monthly = quorvel::funding::finance_monthly_projection(snapshot);
  const ordered_json projection = quorvel::funding::finance_projection_with_monthly(snapshot, monthly);
  EXPECT_EQ(projection["team_count"], CLIENT.size());
  EXPECT_EQ(ines_of(projection["rows"], "ine"), CLIENT);
  EXPECT_EQ(ines_of(monthly["rows"], "ine"), CLIENT);
  std::size_t grouped = 0;
  for (const auto& g : projection["groups"]) grouped += g["teams"].get<std::size_t>();
  EXPECT_EQ(grouped, CLIENT.size());
}

}  // namespace
