// The R1 dashboard read through the engine's request handler: a failure has
// no answer of the branch's own and goes to the request's general handling.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/scores/summary_cache.hpp"
#include "indicators/special_teams/branch.hpp"
#include "indicators/team_catalogue/report_completion.hpp"
#include "platform/body_memory.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

const std::string QUAD = "Q1.2026";

ordered_json r1_read() {
  return {{"base", "_mun"},         {"quad", QUAD},          {"limit", 100},        {"last_id", 0},
          {"origem", "dashboard"}, {"populacaoIBGE", 20000}, {"page_cache", true}, {"report", "r1_mais_acesso"}};
}

void r1_control(const std::string& status) {
  db::cursor(true, [&](db::Cursor& cur) { o::set_update_control(cur, "_mun", "orvalis_360", "r1_mais_acesso", QUAD, status); });
}

// The completion of served summaries raises a refusal of our own while it lives.
class RefusingCompletion {
public:
  RefusingCompletion() {
    o::instalar_relatorios_por_pessoa();  // installed once; replaced below
    o::set_summary_completion([](db::Cursor&, const std::string&, const std::string&, const std::string&,
                                 ordered_json&) { throw quorvel::http::MemoryRefusal(false); });
  }
  ~RefusingCompletion() {
    o::set_summary_completion([](db::Cursor& cur, const std::string& base, const std::string& quad,
                                 const std::string& report, ordered_json& payload) {
      o::completar_relatorio_equipes(cur, base, quad, report, payload);
    });
  }
};

TEST(SpecialTeamsBranch, AFailedR1ReadIsAnsweredByTheGeneralHandling) {
  EngineWorld world;
  world.prepare_installed_schema();
  auto pub = world.app("public");
  struct Case {
    const char* name;
    std::string status;   // of the R1 control
    const char* c1_table;  // the name the client's C1 table goes by
    bool refusing;         // the summary's completion refuses
    int answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The not-available refusal of the summary is no refusal of the
      // request's: an internal error, not the branch's "Erro ao consultar cache".
      {"load running, no summary", "running", "orvalis_360_c1_mun", false, 500, "Erro interno do servidor."},
      {"table gone", "success", "orvalis_360_c1_mun_x", false, 500, "Erro interno do servidor."},
      {"refusal of our own", "success", "orvalis_360_c1_mun", true, 503,
       "Servidor ocupado. Tente novamente em instantes."},
      // Nothing was left held by the failures: the read is served.
      {"served", "success", "orvalis_360_c1_mun", false, 200, ""},
  };
  std::string c1_table = "orvalis_360_c1_mun";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.own_exec("DELETE FROM public.quorvel_dashboard_summary_cache");
    if (c1_table != c.c1_table) world.own_exec("ALTER TABLE public." + c1_table + " RENAME TO " + c.c1_table);
    c1_table = c.c1_table;
    r1_control(c.status);
    std::optional<RefusingCompletion> refusing;
    if (c.refusing) refusing.emplace();
    const auto answer = EngineWorld::post(*pub, "/orvalis360", r1_read());
    EXPECT_EQ(answer.status, c.answer) << answer.text;
    if (c.answer == 200) {
      const ordered_json control = answer.body.value("controle_indicador", ordered_json::object());
      EXPECT_EQ(control.is_object() ? control.value("status", "") : "", "success") << answer.text;
    } else {
      EXPECT_EQ(answer.body, (ordered_json{{"status", false}, {"message", c.message}})) << answer.text;
    }
  }
}

}  // namespace
