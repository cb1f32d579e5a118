#include "indicators/overall/dashboard_cache.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "platform/digest.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/scores/overall_cache.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

// A stand-in overall builder: a fixed two-team payload, counting its calls.
struct Builder {
  int calls = 0;
  o::GeralBuilder fn() {
    return [this](db::Cursor&, const std::string&, const std::string&, const ordered_json& pop) {
      ++calls;
      return ordered_json{{"regra_versao", o::GERAL_REGRA_VERSAO},
                          {"populacao_ibge", pop},
                          {"equipes",
                           {{{"nu_ine", " 0001"}, {"no_equipe", "Alfa"}}, {{"nu_ine", "0002"}, {"no_equipe", "Beta"}}}},
                          {"indicadores", {{{"key", "cad_acomp"}, {"detalhes", {{"nota", 7}}}}}}};
    };
  }
};

std::vector<std::string> ines(const ordered_json& payload) {
  std::vector<std::string> out;
  for (const auto& e : payload["equipes"]) out.push_back(e["nu_ine"].get<std::string>());
  return out;
}

}  // namespace

TEST(OverallCacheRead, ServesCurrentRowsAndRebuildsOutdatedOnes) {
  quorvel::testing::ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  quorvel::testing::EngineWorld world;
  auto conn = db::connect();
  db::Cursor cur(*conn);
  Builder b;
  const std::string q = "Q2.2025";
  const auto stored = [&] { return world.own_scalar("SELECT payload::TEXT FROM public.orvalis_360_geral_cache"); };

  // No row: built, stored without the marker, answered as a miss.
  auto r = o::get_orvalis_geral_dashboard_cached(cur, world.base, q, b.fn(), false, 1234.7);
  conn->commit();
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(r["cache_geral"], (ordered_json{{"hit", false}}));
  EXPECT_EQ(stored().find("cache_geral"), std::string::npos);
  EXPECT_EQ(world.own_scalar("SELECT assinatura->>'_populacao_ibge' FROM public.orvalis_360_geral_cache"), "1234");

  // A current row of the same signature is served, completed, with the row's
  // time as the marker.
  r = o::get_orvalis_geral_dashboard_cached(cur, world.base, q, b.fn(), false, 1234.7);
  EXPECT_EQ(b.calls, 1);
  ASSERT_TRUE(r["cache_geral"]["hit"].get<bool>()) << r.dump();
  const std::string at = r["cache_geral"]["updated_at"].get<std::string>();
  EXPECT_EQ(at.substr(0, 10), world.own_scalar("SELECT updated_at::DATE::TEXT FROM public.orvalis_360_geral_cache"));
  EXPECT_EQ(at[10], ' ');
  EXPECT_EQ(at.substr(at.size() - 6), "+00:00");

  // A row stored while a label carried an invisible soft hyphen (its team
  // one of a family the indicator applies to) is served with the words in force.
  cur.execute("UPDATE public.orvalis_360_geral_cache SET payload = jsonb_set(jsonb_set(payload, '{indicadores,0}',"
              " jsonb_build_object('key', 'cad_acomp', 'label', 'Componente II - V' || U&'\\00ed\\00ad' ||"
              " 'nculo e Acompanhamento Territorial', 'full_label', 'V' || U&'\\00ed\\00ad' || 'nculo e Acompanhamento')),"
              " '{equipes,0,familia}', '\"esf\"')");
  conn->commit();
  r = o::get_orvalis_geral_dashboard_cached(cur, world.base, q, b.fn(), false, 1234.7);
  ASSERT_TRUE(r["cache_geral"]["hit"].get<bool>()) << r.dump();
  EXPECT_EQ(b.calls, 1);
  ASSERT_FALSE(r["indicadores"].empty()) << r.dump();
  EXPECT_EQ(r["indicadores"][0]["label"], "Componente II - Vínculo e Acompanhamento Territorial") << r.dump();
  EXPECT_EQ(r["indicadores"][0]["full_label"], "Vínculo e Acompanhamento") << r.dump();

  // Another population, or a report whose update control changed since the
  // row was built (loaded, truncated, reloaded), gives another signature:
  // the row is built again and then served under the new one.
  const auto signed_with = [&](const ordered_json& pop) {
    const int before = b.calls;
    const bool hit = o::get_orvalis_geral_dashboard_cached(cur, world.base, q, b.fn(), false, pop)["cache_geral"]["hit"];
    conn->commit();
    return std::pair{hit, b.calls - before};
  };
  EXPECT_EQ(signed_with(999), (std::pair{false, 1}));
  EXPECT_EQ(signed_with(999), (std::pair{true, 0}));
  const auto control = [&](const char* sql) { world.own_exec(std::string(sql)); };
  control("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, last_success_at, "
          "rows_processed) VALUES ('_mun', 'orvalis_360', 'c2_cuidado_infantil', 'Q2.2025', 'success', NOW(), 40)");
  EXPECT_EQ(signed_with(999), (std::pair{false, 1}));
  EXPECT_EQ(signed_with(999), (std::pair{true, 0}));
  control("UPDATE public.orvalis_360_controle SET last_success_at = NOW(), updated_at = NOW() "
          "WHERE report = 'c2_cuidado_infantil'");
  EXPECT_EQ(signed_with(999), (std::pair{false, 1}));
  // Controls of another period or panel are no part of the signature.
  control("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status) VALUES "
          "('_mun', 'orvalis_360', 'c2_cuidado_infantil', 'Q1.2025', 'success'), "
          "('_mun', 'tarnel_360', 'c2_cuidado_infantil', 'Q2.2025', 'success')");
  EXPECT_EQ(signed_with(999), (std::pair{true, 0}));
  control("DELETE FROM public.orvalis_360_controle WHERE report = 'c2_cuidado_infantil' AND quadrimestre = 'Q2.2025' "
          "AND painel = 'orvalis_360'");
  EXPECT_EQ(signed_with(999), (std::pair{false, 1}));

  // Forcing, an invalidated version, a payload that is no object and one
  // without a version are all rebuilt.
  const int forced = b.calls;
  o::get_orvalis_geral_dashboard_cached(cur, world.base, q, b.fn(), true);
  EXPECT_EQ(b.calls, forced + 1);
  for (const char* bad : {"jsonb_set(payload, '{regra_versao}', '0')", "'[1]'::JSONB", "payload - 'regra_versao'",
                          "jsonb_set(payload, '{regra_versao}', '\"10\"')"}) {
    cur.execute(std::string("UPDATE public.orvalis_360_geral_cache SET payload = ") + bad);
    const int before = b.calls;
    EXPECT_FALSE(o::get_orvalis_geral_dashboard_cached(cur, world.base, q, b.fn())["cache_geral"]["hit"].get<bool>())
        << bad;
    EXPECT_EQ(b.calls, before + 1) << bad;
  }
  conn->commit();

  // A team-scoped user sees only the allowed teams; the row stays as it was.
  const std::string before = stored();
  {
    o::RequestScope scope;
    o::set_team_scope({"0001"});
    r = o::get_orvalis_geral_dashboard_cached(cur, world.base, q, b.fn());
    EXPECT_TRUE(r["cache_geral"]["hit"].get<bool>());
    EXPECT_EQ(ines(r), (std::vector<std::string>{" 0001"})) << r.dump();
    conn->commit();
    EXPECT_EQ(stored(), before);

    // On an outdated row the scoped answer is built and nothing is stored.
    cur.execute("UPDATE public.orvalis_360_geral_cache SET payload = jsonb_set(payload, '{regra_versao}', '0')");
    conn->commit();
    const std::string outdated = stored();
    r = o::get_orvalis_geral_dashboard_cached(cur, world.base, q, b.fn());
    EXPECT_FALSE(r["cache_geral"]["hit"].get<bool>());
    conn->commit();
    EXPECT_EQ(stored(), outdated);
  }

  // A stored payload that is JSON text and does not parse reaches the caller.
  cur.execute("UPDATE public.orvalis_360_geral_cache SET payload = to_jsonb('{quebrado'::TEXT)");
  const int calls = b.calls;
  EXPECT_ANY_THROW(o::get_orvalis_geral_dashboard_cached(cur, world.base, q, b.fn()));
  EXPECT_EQ(b.calls, calls);
}

// The payload that goes to the cache is built under the client's lock of the
// funding suspensions, so a suspension written meanwhile waits and then marks
// it stale instead of being overwritten by a payload that never saw it.
TEST(OverallCacheRead, APayloadToBeStoredIsBuiltUnderTheSuspensionsLock) {
  quorvel::testing::ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  quorvel::testing::EngineWorld world;
  auto conn = db::connect();
  db::Cursor cur(*conn);
  Builder b;
  const auto inner = b.fn();
  const long long key = static_cast<std::uint32_t>(quorvel::digest::crc32_signed("mun"));
  std::string held;
  auto checking = [&](db::Cursor& c, const std::string& base, const std::string& quad, const ordered_json& pop) {
    c.execute("SELECT COUNT(*)::TEXT AS n FROM pg_locks WHERE locktype = 'advisory' AND classid = 47434 AND "
              "objid = $1::BIGINT::OID AND objsubid = 2 AND pid = pg_backend_pid() AND granted",
              {key});
    held = (*c.fetchone())["n"].get<std::string>();
    return inner(c, base, quad, pop);
  };
  o::get_orvalis_geral_dashboard_cached(cur, world.base, "Q2.2025", checking, true);
  EXPECT_EQ(held, "1");
  conn->commit();
}

TEST(OverallCacheRead, ScopedCopyKeepsAllowedTeamsAndDropsTheScoreCard) {
  const ordered_json stored = {{"regra_versao", 10},
                               {"municipio", "X"},
                               {"equipes",
                                {{{"nu_ine", " 0001 "}},
                                 {{"nu_ine", 2}},
                                 {{"no_equipe", "sem INE"}},
                                 {{"nu_ine", "0003"}}}},
                               {"indicadores",
                                {{{"key", "cad_acomp"}, {"detalhes", {{"nota", 7}}}},
                                 {{"key", "c1_mais_acesso"}, {"detalhes", ordered_json::object()}}}}};
  const auto r = o::_geral_restrito(stored, {"0001", "2"});
  EXPECT_EQ(r["municipio"], "X");
  EXPECT_EQ(r["equipes"], (ordered_json{{{"nu_ine", " 0001 "}}, {{"nu_ine", 2}}}));
  ASSERT_EQ(r["indicadores"].size(), 2u);
  for (const auto& i : r["indicadores"]) EXPECT_EQ(i["detalhes"], ordered_json::object());
  EXPECT_EQ(stored["indicadores"][0]["detalhes"]["nota"], 7);

  // Missing lists become empty ones.
  const auto vazio = o::_geral_restrito({{"regra_versao", 10}}, {"0001"});
  EXPECT_EQ(vazio["equipes"], ordered_json::array());
  EXPECT_EQ(vazio["indicadores"], ordered_json::array());
}
