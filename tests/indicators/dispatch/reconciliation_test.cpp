// A synthetic municipality loaded whole through the engine's own load path
// (a manual generation of every report and then of the production panel,
// page by page through the scheduled-load route on loopback), and read back
// as the panel pages read it: for every report, the figures that the pages
// put side by side and that the rules tie together agree. Where the rules
// make two figures differ (a total that adds months, a list that holds rows
// outside the denominator, people placed in months after the quadrimestre)
// the test states the rule, so the pages can say what each figure is.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "indicators/engine/catalogue.hpp"
#include "indicators/manual/hooks.hpp"
#include "indicators/manual/worker.hpp"
#include "indicators/production_panel/generation.hpp"
#include "platform/http_server.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

constexpr const char* QUAD = "Q3.2026";
const std::set<std::string> QUAD_MONTHS = {"2026-09", "2026-10", "2026-11", "2026-12"};
const std::set<std::string> MONTHS_AFTER = {"2027-01", "2027-02", "2027-03", "2027-04"};

long long num(const ordered_json& v) { return v.is_number() ? v.get<long long>() : 0; }
double real(const ordered_json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// The municipality and its loads, shared by every test of the suite.
class Reconciliation : public ::testing::Test {
protected:
  struct Loaded {
    t::ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
    t::EngineWorld world;
    std::unique_ptr<quorvel::http::Application> pub;
    std::mutex m;
    std::string last_fiscal_progress;  // the board's last message of the panel load
    bool loaded = true;

    Loaded() {
      world.own_exec("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS ativo BOOLEAN DEFAULT TRUE, "
                     "ADD COLUMN IF NOT EXISTS alias TEXT, ADD COLUMN IF NOT EXISTS id_cliente INTEGER DEFAULT 2, "
                     "ADD COLUMN IF NOT EXISTS equipes_perfil JSONB");
      world.prepare_installed_schema();
      t::SyntheticOptions options;
      options.end_date = "2026-12-27";  // the PEC's last day; the quadrimestre ends four days later
      options.pessoas = 1000;
      options.create_schema = false;
      t::generate_synthetic_municipality(world.pec.name(), options);
      o::ManualLoadHooks hooks;
      hooks.client_report = [this](const o::RunId&, const std::string&, const std::string&, const std::string&,
                                   const std::string& report, const std::string& status, const std::string& msg) {
        std::lock_guard<std::mutex> l(m);
        if (report == "fiscal" && status == "running" && msg.find("acumulado") != std::string::npos)
          last_fiscal_progress = msg;
      };
      o::install_manual_load_hooks(hooks);
      std::shared_ptr<quorvel::http::Application> app(world.app("scheduler"));
      quorvel::http::ServeOptions so;
      so.host = "127.0.0.1";
      so.port = 0;
      so.access_log = false;
      quorvel::http::Server server(app, so);
      server.start();
      for (const auto& reports : {o::MANUAL_ORVALIS_REPORTS(), std::vector<std::string>{"fiscal"}}) {
        o::ManualRun run;
        run.run_id = 7;
        run.base = world.base;
        run.client_name = "Municipio de teste";
        run.population = 12000;
        run.quad = QUAD;
        run.reports = reports;
        run.force_full_quad = true;
        run.timeout = 600;
        run.sleep_seconds = 0;
        run.panel.source_keys.assign(o::TARNEL_360_SOURCE_KEYS.begin(), o::TARNEL_360_SOURCE_KEYS.end());
        run.panel.generation_id = o::fiscal_generation_id_from_state;
        run.api_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/orvalis360/carga-agendada";
        loaded = o::run_manual_indicator_generation(run) && loaded;
      }
      server.stop();
      o::install_manual_load_hooks({});
      pub = world.app("public");
    }

    ordered_json post(ordered_json body) {
      body["base"] = world.base;
      body["quad"] = QUAD;
      body["limit"] = 5000;
      body["last_id"] = 0;
      body["populacaoIBGE"] = 12000;
      body["page_cache"] = true;
      auto a = t::EngineWorld::post(*pub, "/orvalis360", body);
      EXPECT_EQ(a.status, 200) << body.dump() << " " << a.text.substr(0, 300);
      return a.body;
    }
    ordered_json dashboard(const std::string& report) { return post({{"origem", "dashboard"}, {"report", report}}); }
    ordered_json list(const std::string& report, const ordered_json& form = ordered_json::object(), int length = 1) {
      return post({{"origem", "nominal"}, {"report", report}, {"draw", 1}, {"start", 0}, {"length", length},
                   {"formData", form}});
    }
    // The data lines of a list's CSV export, each split at its separators.
    std::vector<std::vector<std::string>> csv(const std::string& report) {
      ordered_json body = {{"origem", "nominal"}, {"report", report}, {"export_csv", true}, {"base", world.base},
                           {"quad", QUAD}, {"limit", 5000}, {"last_id", 0}, {"populacaoIBGE", 12000}, {"page_cache", true},
                           {"formData", ordered_json::object()}};
      auto a = t::EngineWorld::post(*pub, "/orvalis360", body);
      EXPECT_EQ(a.status, 200) << a.text.substr(0, 300);
      std::vector<std::vector<std::string>> rows;
      std::istringstream in(a.text);
      std::string line;
      std::getline(in, line);  // the header
      while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream c(line);
        for (std::string cell; std::getline(c, cell, ';');) cells.push_back(cell);
        rows.push_back(cells);
      }
      return rows;
    }
    ordered_json panel() {
      return post({{"origem", "dashboard"}, {"report", "Resumo"}, {"summary_only", true},
                   {"state", ordered_json::object()}});
    }
  };

  static void SetUpTestSuite() { loaded_ = new Loaded(); }
  static void TearDownTestSuite() {
    delete loaded_;
    loaded_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(loaded_->loaded) << "a load did not finish"; }
  Loaded& l() { return *loaded_; }
  static Loaded* loaded_;
};

Reconciliation::Loaded* Reconciliation::loaded_ = nullptr;

}  // namespace

// The panel counts each published record once in its record count and once
// in each of its categories: so the category totals pass the record count,
// and the record count is the one the load's board reported.
TEST_F(Reconciliation, ProductionPanelCountsEachRecordOnceAndOnceMoreInEachOfItsCategories) {
  const ordered_json answer = l().panel();
  const long long published =
      std::stoll(l().world.own_scalar("SELECT COUNT(*) FROM tarnel_360_mun WHERE quadrimestre = 'Q3.2026'"));
  const long long category_pairs = std::stoll(l().world.own_scalar(
      "SELECT SUM(cardinality(categoria)) FROM tarnel_360_mun WHERE quadrimestre = 'Q3.2026'"));
  ASSERT_GT(published, 0);
  EXPECT_EQ(num(answer["nominal_count"]), published);
  EXPECT_EQ(num(answer["controle_atualizacao"]["rows_processed"]), published);
  std::smatch board;
  const std::string progress = l().last_fiscal_progress;
  ASSERT_TRUE(std::regex_search(progress, board, std::regex("(\\d+) registro\\(s\\) acumulado")));
  EXPECT_EQ(std::stoll(board[1]), published) << progress;

  long long totals = 0;
  for (const auto& [code, n] : answer["totals"].items()) totals += num(n);
  EXPECT_EQ(totals, category_pairs);
  EXPECT_GT(totals, published);  // some records carry several categories
  std::map<std::string, long long> by_month;
  for (const auto& [month, codes] : answer["summary"]["monthly"].items())
    for (const auto& [code, n] : codes.items()) by_month[code] += num(n);
  for (const auto& [code, n] : answer["totals"].items()) EXPECT_EQ(by_month[code], num(n)) << code;
}

// Production is made in the quadrimestre's months; people are placed by
// their own rule: a child in the month of the mark it reaches in the
// quadrimestre, a person of 60 or more in its first month (or the month of
// the 60th birthday within it), a person turning 60 soon in the month of
// that birthday, after the quadrimestre. One record stands for one person,
// with exactly one of its report's "total" codes.
TEST_F(Reconciliation, ProductionPanelMonthsAreTheQuadrimestresExceptForPersonsTurningSixtyAfterIt) {
  const ordered_json answer = l().panel();
  std::set<std::string> months_after_seen;
  for (const auto& [month, codes] : answer["summary"]["monthly"].items()) {
    for (const auto& [code, n] : codes.items()) {
      if (num(n) == 0) continue;
      if (code == "IDOSOPROXQDD") {
        EXPECT_TRUE(MONTHS_AFTER.count(month)) << code << " " << month;
        months_after_seen.insert(month);
      } else {
        EXPECT_TRUE(QUAD_MONTHS.count(month)) << code << " " << month;
      }
    }
  }
  EXPECT_FALSE(months_after_seen.empty()) << "the municipality has someone turning 60 in the four months after";
  const auto& tot = answer["totals"];
  const long long c2_rows = std::stoll(l().world.own_scalar(
      "SELECT COUNT(*) FROM tarnel_360_mun WHERE categoria && ARRAY['CRIANTOTAL30DIAS','CRIANTOTAL2ANOSS']::TEXT[]"));
  const long long c2_any = std::stoll(l().world.own_scalar(
      "SELECT COUNT(*) FROM tarnel_360_mun WHERE categoria && ARRAY['CRIANTOTAL30DIAS','CRIANCONS30DIASS',"
      "'CRIAN30DIASVINCL','CRIANCONS30VINCL','CRIANTOTAL2ANOSS','CRIANCONS2ANOSSS','CRIAN2ANOSVINCUL',"
      "'CRIANCONS2AVINCL']::TEXT[]"));
  const long long c6_any = std::stoll(l().world.own_scalar(
      "SELECT COUNT(*) FROM tarnel_360_mun WHERE categoria && ARRAY['IDOSOQDATUAL','IDOSOCOMCONS','IDOSOPROXQDD']::TEXT[]"));
  EXPECT_EQ(num(tot["CRIANTOTAL30DIAS"]) + num(tot["CRIANTOTAL2ANOSS"]), c2_any);
  EXPECT_EQ(c2_rows, c2_any);
  EXPECT_EQ(num(tot["IDOSOQDATUAL"]) + num(tot["IDOSOPROXQDD"]), c6_any);
  EXPECT_GT(c6_any, 0);
}

// Each list against the dashboard figure it counts: the same persons,
// records or attendances, narrowed the same way.
TEST_F(Reconciliation, ListsCountWhatTheirDashboardsCount) {
  struct Case {
    std::string report;
    ordered_json form;
    std::string dashboard_key;  // a key of the dashboard, or "totals.<key>"
    bool whole_list = false;    // the list's total, not its (default) page count
  };
  const ordered_json all = {{"elegibilidadeForm", "todos"}};
  const ordered_json none = {{"elegibilidadeForm", "nao_considerados"}};
  std::vector<Case> cases = {
      {"c1_mais_acesso", {}, "total_rows"},
      {"r1_mais_acesso", {}, "total_rows"},
      {"c2_cuidado_infantil", all, "total_rows"},
      {"c2_cuidado_infantil", {}, "total_considerados"},
      {"c2_cuidado_infantil", none, "total_nao_considerados"},
      {"c3_gestacao_puerperio", all, "total_rows"},
      {"c3_gestacao_puerperio", {}, "total_considerados"},
      {"c3_gestacao_puerperio", none, "total_nao_considerados"},
      {"b1_primeira_consulta", {}, "totals.numerador"},
      {"b1_primeira_consulta", {{"nominalModeForm", "populacao_b1"}}, "total_registros"},
      {"b2_tratamento_concluido", {}, "total_registros"},
      {"b2_tratamento_concluido", {{"nominalModeForm", "passiveis_b2"}}, "b2_passiveis_total"},
      {"b3_taxa_exodontia", {}, "total_registros"},
      {"b4_escovacao_supervisionada", {}, "total_registros"},
      {"b5_procedimentos_preventivos", {}, "total_registros"},
      {"b6_tratamento_restaurador", {}, "total_registros"},
      {"m2_acoes_interprofissionais", {}, "total_registros"},
  };
  for (const auto& r : o::INTEGRAL_CARE_REPORTS()) {
    cases.push_back({r, {}, "total_considerados"});
    cases.push_back({r, all, "total_rows"});
  }
  // A care-line list (and a per-person special one) holds every person in
  // its total; its default page shows only the considered ones.
  for (const auto& r : o::LINHA_CUIDADO_REPORTS()) cases.push_back({r, {}, "total_rows", true});
  for (const auto& r : o::POR_PESSOA_REPORTS())
    if (!o::INTEGRAL_CARE_REPORTS().count(r)) cases.push_back({r, {}, "total_rows", true});
  long long checked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report + " " + c.form.dump());
    const ordered_json d = l().dashboard(c.report);
    const ordered_json list = l().list(c.report, c.form);
    const bool in_totals = c.dashboard_key.rfind("totals.", 0) == 0;
    const ordered_json& figure = in_totals ? d["totals"][c.dashboard_key.substr(7)] : d[c.dashboard_key];
    EXPECT_EQ(num(list[c.whole_list ? "recordsTotal" : "recordsFiltered"]), static_cast<long long>(real(figure)));
    checked += num(list["recordsTotal"]);
  }
  EXPECT_GT(checked, 0);
}

// A care-line list keeps one row per person, the latest; with no eligibility
// chosen it shows the persons whose row counts in the indicator, so the
// considered and the other persons together are the whole list, and neither
// passes the dashboard's count of persons considered (or not) in some month.
TEST_F(Reconciliation, CareLineListsSplitTheirPersonsIntoConsideredAndNot) {
  for (const char* report : {"c4_diabetes", "c5_hipertensao", "c6_pessoa_idosa", "c7_prevencao_cancer"}) {
    SCOPED_TRACE(report);
    const ordered_json d = l().dashboard(report);
    const ordered_json considered = l().list(report);
    const ordered_json others = l().list(report, {{"elegibilidadeForm", "nao_considerados"}});
    const ordered_json everyone = l().list(report, {{"elegibilidadeForm", "todos"}});
    ASSERT_GT(num(everyone["recordsFiltered"]), 0);
    EXPECT_EQ(num(considered["recordsTotal"]), num(everyone["recordsFiltered"]));
    EXPECT_EQ(num(considered["recordsFiltered"]) + num(others["recordsFiltered"]), num(everyone["recordsFiltered"]));
    EXPECT_LE(num(considered["recordsFiltered"]), num(d["total_considerados"]));
    EXPECT_LE(num(others["recordsFiltered"]), num(d["total_nao_considerados"]));
  }
}

// A list's numerator and denominator columns carry what its indicator
// counts for each row: B2's CSV adds up to its dashboard's concluded
// treatments and first consultations, and M2's rows of the four months of
// each month's window to that month's shared and all actions (so the four
// windows to the dashboard's sums).
TEST_F(Reconciliation, ListCountColumnsAddUpToTheirDashboards) {
  auto number = [](const std::string& v) { return v.empty() ? 0.0 : std::stod(v); };
  const ordered_json b2 = l().dashboard("b2_tratamento_concluido");
  double num = 0, den = 0;
  const auto b2_rows = l().csv("b2_tratamento_concluido");
  for (const auto& r : b2_rows) {
    ASSERT_GE(r.size(), 20u);
    num += number(r[18]);
    den += number(r[19]);
  }
  ASSERT_FALSE(b2_rows.empty());
  EXPECT_DOUBLE_EQ(num, real(b2["totals"]["numerador"]));
  EXPECT_DOUBLE_EQ(den, real(b2["totals"]["denominador"]));

  const ordered_json m2 = l().dashboard("m2_acoes_interprofissionais");
  const auto m2_rows = l().csv("m2_acoes_interprofissionais");
  ASSERT_FALSE(m2_rows.empty());
  ASSERT_EQ(m2["competencias"].size(), 4u);
  // A month "MM/YYYY" as its index from year 0.
  auto index = [](const std::string& label) { return std::stoi(label.substr(3, 4)) * 12 + std::stoi(label.substr(0, 2)); };
  double shared = 0, all = 0;
  for (const auto& month : m2["competencias"]) {
    const int end = index(month["competencia_label"].get<std::string>());
    double n = 0, d = 0;
    for (const auto& r : m2_rows) {
      const int at = index(r[1]);
      if (at > end || at < end - 3) continue;
      n += number(r[18]);
      d += number(r[19]);
    }
    EXPECT_DOUBLE_EQ(n, real(month["numerador"])) << month["competencia"];
    EXPECT_DOUBLE_EQ(d, real(month["denominador"])) << month["competencia"];
    shared += n;
    all += d;
  }
  EXPECT_DOUBLE_EQ(shared, real(m2["totals"]["numerador"]));
  EXPECT_DOUBLE_EQ(all, real(m2["totals"]["denominador"]));
}

// Oral health adds its months: B1's linked persons are the sum of the
// monthly figures (people counted once a month, a 20-hour team's eSF people
// by half), its public total the last month's; B2's list holds the first
// consultations and the concluded treatments, its denominator the first
// consultations alone.
TEST_F(Reconciliation, OralHealthTotalsAddTheMonthsAndB2ListsMoreThanItsDenominator) {
  const ordered_json b1 = l().dashboard("b1_primeira_consulta");
  const auto& months = b1["competencias"];
  ASSERT_EQ(months.size(), 4u);
  double sum = 0, num_sum = 0;
  for (const auto& m : months) sum += real(m["denominador"]), num_sum += real(m["numerador"]);
  EXPECT_DOUBLE_EQ(real(b1["totals"]["denominador"]), sum);
  EXPECT_DOUBLE_EQ(real(b1["totals"]["numerador"]), num_sum);
  EXPECT_DOUBLE_EQ(real(b1["total_rows"]), real(months.back()["denominador"]));
  EXPECT_LT(real(b1["total_rows"]), real(b1["totals"]["denominador"]));

  const ordered_json b2 = l().dashboard("b2_tratamento_concluido");
  const long long listed = num(l().list("b2_tratamento_concluido")["recordsTotal"]);
  EXPECT_LE(real(b2["totals"]["denominador"]), static_cast<double>(listed));
  EXPECT_LE(static_cast<double>(listed), real(b2["totals"]["numerador"]) + real(b2["totals"]["denominador"]));
}

// M1's persons are, team by team, the persons of its busiest month's
// four-month window; the list is one month's window, the month it names.
TEST_F(Reconciliation, M1PersonsAreEachTeamsBusiestWindowAndItsListOneWindow) {
  const ordered_json d = l().dashboard("m1_media_atendimentos");
  std::map<std::string, double> busiest;
  for (const auto& row : d["data"]) {
    double& b = busiest[row["nu_ine"].is_string() ? row["nu_ine"].get<std::string>() : "sem-ine"];
    b = std::max(b, real(row["denominador"]));
  }
  ASSERT_FALSE(busiest.empty());
  double sum = 0;
  for (const auto& [ine, n] : busiest) sum += n;
  EXPECT_DOUBLE_EQ(real(d["totals"]["denominador"]), sum);
  for (const char* month : {"2026-09", "2026-12"}) {
    SCOPED_TRACE(month);
    const ordered_json list = l().list("m1_media_atendimentos", {{"competenciaForm", month}}, 500);
    ASSERT_GT(num(list["recordsTotal"]), 0);
    for (const auto& row : list["data"]) {
      EXPECT_EQ(row["competencia"], month);
      EXPECT_EQ(row["detalhes"]["janela_fim"].get<std::string>().substr(0, 7), month);
    }
  }
}

// The integral follow-up counts every person of its generation in the
// practice table, considered in the indicator or not.
TEST_F(Reconciliation, IntegralPracticeCountsCoverEveryPersonConsideredOrNot) {
  long long persons = 0;
  for (const auto& report : o::INTEGRAL_CARE_REPORTS()) {
    SCOPED_TRACE(report);
    const ordered_json d = l().dashboard(report);
    const long long total = num(d["total_rows"]);
    persons += total;
    EXPECT_EQ(num(d["total_considerados"]) + num(d["total_nao_considerados"]), total);
    long long situations = 0;
    for (const auto& [status, n] : d["situacoes"].items()) situations += num(n);
    EXPECT_EQ(situations, total * static_cast<long long>(d["praticas"].size()));
    for (const auto& p : d["praticas"]) {
      long long row = 0;
      for (const char* s : {"alcancado", "ainda_pode_alcancar", "prazo_perdido", "dispensado", "nao_ha_tempo",
                            "ainda_nao_aplicavel"})
        row += num(p[s]);
      EXPECT_EQ(row, total) << p["key"];
    }
  }
  EXPECT_GT(persons, 0);
}
