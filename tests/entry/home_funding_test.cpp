// The client home's funding figures over a small synthetic municipality
// loaded through the engine's own load path, as the web program wires the
// home: after "Truncar dados" of one report (C1) the home shows the truncated
// state at once, with no background preparation and before any other page
// was opened, with the same figures as the funding page and the same teams as
// the overall dashboard; a reload of that report alone (closed months come
// back only with the whole quadrimestre) keeps that state on all three, and
// the reload of the whole quadrimestre brings back the figures of before.
// A quadrimestre with one report loaded (as the load board loads them, one at
// a time) keeps the figures' formulas and says beside them, on the home and
// in the funding page's answer, which reports are not loaded, as the overall
// dashboard calls its figures partial; a complete load says nothing of it.
//
// Expected from the generator's layout (300 persons): the client's seven
// teams (two units of two eSF and one eSB team, an eMulti team on the first),
// four of them eSF teams, the ones C1 is counted over. Truncating C1 leaves
// every team (and so the ceiling, which rests on the teams' profiles, not on
// their results) and no team with a C1 result.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "entry/web_app.hpp"
#include "funding/engine_port.hpp"
#include "funding/figures.hpp"
#include "indicators/dispatch/dispatcher.hpp"
#include "indicators/engine/app.hpp"
#include "loads/tracking/truncate.hpp"
#include "support/engine_world.hpp"
#include "support/exemplo_client.hpp"
#include "support/manual_load.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "web/pages/home_pages.hpp"

namespace t = quorvel::testing;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

constexpr const char* QUAD = "Q2.2025";
constexpr const char* C1 = "c1_mais_acesso";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::shared_ptr<quorvel::http::Application> scheduler() {
  quorvel::indicators::EngineOptions options;
  options.handler = quorvel::indicators::orvalis360;
  return quorvel::indicators::build_engine_app("scheduler", std::move(options));
}

// What a suite's world loads before its tests: every report of Q2.2025.
struct EveryReport {
  static bool load(const std::shared_ptr<quorvel::http::Application>& app) {
    return t::load_every_report(app, "_exemplo", "Município de Exemplo", QUAD, 600);
  }
};

template <class Loads>
class HomeWorld : public ::testing::Test {
protected:
  static inline t::OwnDatabase* own = nullptr;
  static inline t::TempDatabase* pec = nullptr;
  static inline std::shared_ptr<quorvel::http::Application> engine;
  static inline t::ScopedEnv* secret = nullptr;
  static inline t::ScopedEnv* mode = nullptr;
  static inline bool loaded = false;

  static void SetUpTestSuite() {
    // The load route checks the load token, derived from the session secret.
    secret = new t::ScopedEnv("QUORVEL_V2_SECRET_KEY", "segredo-do-teste-do-inicio");
    mode = new t::ScopedEnv("ORVALIS_APP_MODE", nullptr);
    own = new t::OwnDatabase("qhome");
    pec = new t::TempDatabase("qhomepec");
    t::install_exemplo_client(pec->name(), 300);
    // The home's sources, the overall-score port and the preparer hook as the web program has them.
    quorvel::entry::register_subsystems();
    loaded = Loads::load(scheduler());
    quorvel::indicators::EngineOptions pub;
    pub.handler = quorvel::indicators::orvalis360;
    engine = quorvel::indicators::build_engine_app("public", std::move(pub));
  }
  static void TearDownTestSuite() {
    quorvel::web::set_home_sources({});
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
  void SetUp() override { ASSERT_TRUE(loaded) << "a carga dos relatorios nao terminou"; }

  // The session context of a municipal user with the indicator and funding pages.
  static ordered_json context(const std::string& quad = QUAD) {
    return {{"nivel_de_acesso", 2},
            {"cliente", "Município de Exemplo"},
            {"current_year", 2025},
            {"base", "exemplo"},
            {"base_suffix", "_exemplo"},
            {"quad_atual", quad},
            {"co_ibge", "3550308"},
            {"user_access", {{"Orvalis_360", true}, {"Financiamento_APS", true}}},
            {"menus_visiveis", ordered_json::array({{{"page", "Orvalis_360"}, {"config", "orvalis_360"}},
                                                    {{"page", "Financiamento_APS"}, {"config", "financiamento_aps"}}})}};
  }

  // What the home draws: its page and the figures its script reads.
  struct Home {
    std::string page;
    ordered_json finance;
  };
  static Home home(const std::string& quad = QUAD) {
    Home out;
    out.page = quorvel::web::_render_v2_client_home(context(quad));
    const std::string open = "<script id=\"v2ExecutiveData\" type=\"application/json\">";
    const auto from = out.page.find(open);
    EXPECT_NE(from, std::string::npos);
    const auto to = out.page.find("</script>", from);
    out.finance = ordered_json::parse(out.page.substr(from + open.size(), to - from - open.size()))["finance"];
    return out;
  }

  // The funding page's figures (its summary route reads them so).
  static ordered_json funding() { return quorvel::funding::finance_figures(context(), "_exemplo").projection; }
  // Whether they are partial, and the reports they lack.
  static ordered_json load_state() { return quorvel::funding::finance_figures(context(), "_exemplo").carga; }

  // The overall dashboard as the panel asks it.
  static ordered_json geral() {
    const auto answer = t::EngineWorld::post(*engine, "/orvalis360",
                                             {{"base", "_exemplo"}, {"quad", QUAD}, {"report", "geral"},
                                              {"origem", "dashboard"}, {"page_cache", true}, {"limit", 5000},
                                              {"last_id", 0}, {"populacaoIBGE", nullptr}});
    EXPECT_EQ(answer.status, 200) << answer.text;
    return answer.body;
  }
  static ordered_json c1_of(const ordered_json& overall) {
    for (const auto& item : overall["indicadores"])
      if (item["key"] == C1) return item;
    return nullptr;
  }

  // The home, read first, against the funding page and the overall dashboard
  // read after it; answers the figures shown.
  static ordered_json same_state(const std::string& when) {
    SCOPED_TRACE(when);
    const Home h = home();
    const ordered_json f = funding();
    const ordered_json overall = geral();
    EXPECT_EQ(h.finance["period"], QUAD);
    EXPECT_EQ(h.finance["teams"], 7);
    EXPECT_EQ(f["team_count"], 7);
    EXPECT_EQ(overall["totals"]["equipes"], 7);
    EXPECT_EQ(h.finance["paid"], f["paid_total"]);
    EXPECT_EQ(h.finance["optimum"], f["optimum_total"]);
    EXPECT_EQ(h.finance["gap"], f["gap_total"]);
    EXPECT_EQ(h.finance["achieved"], f["achieved_pct"]);
    EXPECT_EQ(h.finance["conceptCounts"], f["concept_counts"]);
    // The tiles, the strip, the ribbon and the funding card draw them: never the not-loaded forms.
    const std::string paid = quorvel::web::finance_money(f["paid_total"]);
    EXPECT_TRUE(has(h.page, "is-money\">" + paid + "</strong>")) << paid;
    EXPECT_TRUE(has(h.page, "Equipes avaliadas</span><strong>7</strong>"));
    EXPECT_TRUE(has(h.page, "<strong>" + paid + "</strong><small>apurado no quadrimestre</small>"));
    for (const char* absent : {"Aguardando carga", "sem equipes com nota publicada", "<strong>Sem dados</strong>",
                               "Atualizando resumo financeiro", "id=\"v2PeriodoSemDados\""})
      EXPECT_FALSE(has(h.page, absent)) << absent;
    EXPECT_EQ(c1_of(overall)["equipes_total"], 4);
    return {{"paid", f["paid_total"]}, {"optimum", f["optimum_total"]}, {"c1_equipes", c1_of(overall)["equipes"]},
            {"nota", overall["totals"]["nota_geral_acumulada"]}};
  }

  // The home draws the partial notice beside its funding figures exactly when
  // the load state says so, with its words and the reports it names.
  static void partial_as_told(const std::string& when, const std::string& notice) {
    SCOPED_TRACE(when);
    const Home h = home();
    const ordered_json state = load_state();
    EXPECT_EQ(state["parcial"], !notice.empty());
    EXPECT_EQ(state["aviso"], notice);
    EXPECT_EQ(h.finance["parcial"], !notice.empty());
    EXPECT_EQ(h.finance["relatorios_pendentes"], notice.empty() ? ordered_json::array() : state["relatorios_pendentes"]);
    EXPECT_EQ(has(h.page, "id=\"v2FinanceParcial\">" + notice + "</p>"), !notice.empty());
    EXPECT_EQ(has(h.page, "Resultados parciais"), !notice.empty());
  }
};

class HomeFunding : public HomeWorld<EveryReport> {};

// Component II of Q1.2025 (the territory's tile falls back to that period),
// then C5 alone for Q2.2025 over the whole quadrimestre (its months are
// closed), as the load board loads one report at a time.
struct OnlyC5 {
  static bool load(const std::shared_ptr<quorvel::http::Application>& app) {
    return t::load_reports(app, "_exemplo", "Município de Exemplo", "Q1.2025", {"cad_acomp"}, 600, true) &&
           t::load_reports(app, "_exemplo", "Município de Exemplo", QUAD, {"c5_hipertensao"}, 600, true);
  }
};
class HomeFundingOneReport : public HomeWorld<OnlyC5> {};

TEST_F(HomeFunding, TheHomeFollowsATruncationAndEveryLaterLoadAsTheFundingPageDoes) {
  const ordered_json before = same_state("carga completa");
  EXPECT_GT(before["c1_equipes"].get<int>(), 0);
  partial_as_told("carga completa", "");

  quorvel::loads::quorvel_truncate_orvalis_client("_exemplo", "orvalis360", QUAD, C1);
  EXPECT_EQ(db::fetch_all("SELECT 1 FROM public.orvalis_360_geral_cache WHERE quadrimestre = 'Q2.2025'").size(), 0u);
  const ordered_json truncated = same_state("C1 truncado");
  EXPECT_EQ(truncated["c1_equipes"], 0);
  EXPECT_EQ(truncated["optimum"], before["optimum"]);
  EXPECT_NE(truncated["nota"], before["nota"]);
  const ordered_json payload = quorvel::funding::finance_figures(context(), "_exemplo").snapshot["payload"];
  ASSERT_EQ(payload["equipes"].size(), 7u);
  for (const auto& team : payload["equipes"]) EXPECT_FALSE(team["indicadores"].contains(C1)) << team["nu_ine"];
  // The truncation of C1 takes R1 with it, as the board loads them together.
  const std::string truncated_notice =
      "Resultados parciais: relatórios de Q2.2025 ainda não carregados: C1 e R1. Os valores vêm só dos relatórios já "
      "carregados, antes da carga completa do Orvalis 360.";
  partial_as_told("C1 truncado", truncated_notice);

  // C1 alone again: its closed months stay out, the three pages keep the truncated state.
  ASSERT_TRUE(t::load_reports(scheduler(), "_exemplo", "Município de Exemplo", QUAD, {C1}, 600));
  EXPECT_EQ(same_state("C1 recarregado sem o quadrimestre inteiro"), truncated);
  // Nothing of C1 came back: still not loaded.
  partial_as_told("C1 recarregado sem o quadrimestre inteiro", truncated_notice);

  // C1 over the whole quadrimestre: the figures of before.
  ASSERT_TRUE(t::load_reports(scheduler(), "_exemplo", "Município de Exemplo", QUAD, {C1}, 600, true));
  EXPECT_EQ(same_state("C1 recarregado com o quadrimestre inteiro"), before);
  // R1, which this load of C1 alone does not run, is still not loaded.
  partial_as_told("C1 recarregado com o quadrimestre inteiro",
                  "Resultados parciais: relatório de Q2.2025 ainda não carregado: R1. Os valores vêm só dos relatórios "
                  "já carregados, antes da carga completa do Orvalis 360.");
}

// A quadrimestre the client never loaded gets no overall row built for it:
// the home says that period has no data.
TEST_F(HomeFunding, AQuadrimestreNeverLoadedStaysWithoutData) {
  const Home h = home("Q3.2025");
  EXPECT_TRUE(has(h.page, "id=\"v2PeriodoSemDados\">Não há dados de Q3.2025 para este município"));
  EXPECT_TRUE(has(h.page, "is-money\">Sem dados</strong>"));
  EXPECT_EQ(db::fetch_all("SELECT 1 FROM public.orvalis_360_geral_cache WHERE quadrimestre = 'Q3.2025'").size(), 0u);
}

// C5 alone: the overall dashboard calls the period's figures partial (no
// complete load registered), and so do the funding figures, naming the 37
// other reports of the full load.
TEST_F(HomeFundingOneReport, TheFiguresOfAPeriodWithOneReportSayWhichReportsAreNotLoaded) {
  // The board's user opens the overall dashboard, which publishes the period's overall row.
  const ordered_json overall = geral();
  EXPECT_EQ(overall["controle_atualizacao"]["status"], "pending");
  const std::string notice =
      "Resultados parciais: relatórios de Q2.2025 ainda não carregados: Vinculo e acompanhamento, C1, C2, "
      "C2 integral, C3, C3 integral, C4, C6, C7, B1, B2, B3, B4, B5, B6, M1, M2, R1, R2, R2 integral, R3, "
      "R3 integral, R4, R5, R6, P1, P2, P2 integral, P3, P4, P5, P6, CR1, CR2, CR2 integral, CR3 e CR4. Os valores "
      "vêm só dos relatórios já carregados, antes da carga completa do Orvalis 360.";
  partial_as_told("só C5", notice);
  const ordered_json state = load_state();
  ASSERT_EQ(state["relatorios_pendentes"].size(), 37u);
  EXPECT_EQ(state["relatorios_pendentes"][0], ordered_json({{"report", "cad_acomp"}, {"label", "Vinculo e acompanhamento"}}));
  EXPECT_EQ(state["resumo"], "Resultados parciais: 37 relatórios de Q2.2025 não carregados");

  // The figures keep their formulas: without its report no team has Component II, in the
  // projection or in the ceiling, and the reach is what was paid over that ceiling.
  const ordered_json f = funding();
  ASSERT_GT(f["team_count"].get<int>(), 0);
  EXPECT_EQ(f["paid_ii_total"], 0.0);
  EXPECT_EQ(f["optimum_ii_total"], 0.0);
  const double paid = f["paid_total"].get<double>(), optimum = f["optimum_total"].get<double>();
  ASSERT_GT(optimum, 0.0);
  EXPECT_DOUBLE_EQ(f["achieved_pct"].get<double>(), std::round(paid / optimum * 1000.0) / 10.0);

  // The home draws them with the notice beside them (the tile, the funding line, the
  // funding card) and never says the period has no data: only the territory's tile,
  // whose period fell back to Q1.2025, says it has none of Q2.2025.
  const Home h = home();
  EXPECT_TRUE(has(h.page, "is-money\">" + quorvel::web::finance_money(f["paid_total"]) + "</strong>"));
  EXPECT_TRUE(has(h.page, "id=\"v2FinanceParcialResumo\">Resultados parciais: 37 relatórios de Q2.2025 não "
                          "carregados</span>"));
  EXPECT_TRUE(has(h.page, "<span class=\"v2-module-state\">Resultados parciais</span>"));
  EXPECT_TRUE(has(h.page, "sem dados em Q2.2025"));
  EXPECT_FALSE(has(h.page, "v2PeriodoSemDados"));
  EXPECT_FALSE(has(h.page, "Não há dados de"));
}

}  // namespace
