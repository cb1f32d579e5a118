// The executive centre on a small installation: the year's production from
// hand-written aggregate rows (month totals, record types, rankings, the
// change of the latest month, a restricted user's team names), the
// registration coverage of a quadrimestre and the latest run of each load.
#include <gtest/gtest.h>

#include "analytics/executive_centre.hpp"
#include "analytics/schema.hpp"
#include "db/db.hpp"
#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/own_db.hpp"

namespace ex = quorvel::analytics::executive;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

// One database serves all the tests of the suite, so a test that adds data must keep out of the
// rows the others count. The production rows name the base "mun", the other two tables "_mun".
class ExecutiveCentre : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    own_ = std::make_unique<OwnDatabase>("qexec");
    own_->set_schema_version();
    {
      // The SQL below creates its other two tables but not producao_resumo_agregado, so this call
      // must come first. The block ends the migration scope before the rows are written.
      db::SchemaMigrationScope scope;
      analytics::_ensure_producao_tables();
    }
    // March: FAI 2 (Azul) and "fai" 1 (Verde); May: FAI 5 (Azul) and a code
    // outside the catalogue, 2 records without team or professional.
    own_->exec(R"SQL(
INSERT INTO producao_resumo_agregado (base, ano, ficha, no_ficha, mes, unidade, equipe, profissional, cbo, qt_registro) VALUES
  ('mun', 2025, 'FAI', 'Atendimento Individual', '2025-03', 'UBS A', 'Equipe Azul', 'Ana', 'Médico', 2),
  ('mun', 2025, 'fai', '', '2025-03', 'UBS B', 'Equipe Verde', 'Bruno', 'Médico', 1),
  ('mun', 2025, 'FAI', 'Atendimento Individual', '2025-05', 'UBS A', 'Equipe Azul', 'Ana', 'Médico', 5),
  ('mun', 2025, 'XYZ', 'Outra ficha', '2025-05', 'UBS B', '', '', '', 2),
  ('mun', 2024, 'FAI', 'Atendimento Individual', '2024-05', 'UBS A', 'Equipe Azul', 'Ana', 'Médico', 50),
  ('outra', 2025, 'FAI', 'Atendimento Individual', '2025-05', 'UBS Z', 'Equipe Azul', 'Zé', 'Médico', 70);
CREATE TABLE cache_cadastro_acompanhamento_mun (cliente TEXT, quadrimestre TEXT, nu_ine TEXT, no_equipe TEXT,
  qt_fci_atualizado INTEGER, qt_fci_atrasado INTEGER);
INSERT INTO cache_cadastro_acompanhamento_mun VALUES
  ('_mun', 'Q1.2025', '0000000011', 'Equipe Azul', 30, 10),
  ('_mun', 'Q1.2025', '0000000022', 'Equipe Verde', 70, 0),
  ('_mun', 'Q1.2025', '0000000033', 'Equipe Vazia', 0, 0),
  ('_mun', 'Q3.2024', '0000000011', 'Equipe Azul', 1, 1),
  ('_mun', 'Q4.2026', '0000000011', 'Equipe Azul', 9, 9);
CREATE TABLE carga_quorvel_clientes (base TEXT, tarefa TEXT, status TEXT, message TEXT, started_at TIMESTAMPTZ,
  finished_at TIMESTAMPTZ);
INSERT INTO carga_quorvel_clientes VALUES
  ('_mun', 'bpai', 'SUCCESS', 'ok', '2025-06-02 09:58:30.4-03', '2025-06-02 10:00:00-03'),
  ('_mun', 'bpai', 'error', 'antiga', '2025-06-01 09:00:00-03', '2025-06-01 09:10:00-03'),
  ('_mun', 'producao', 'error', 'FAI: falhou', '2025-06-02 15:00:00-03', '2025-06-02 15:30:00-03'),
  ('_mun', 'pbf_saude', 'running', NULL, '2025-06-02 16:00:00-03', NULL),
  ('_mun', 'nova_tarefa', 'success', '', '2025-06-01 08:00:00-03', '2025-06-01 07:00:00-03'),
  ('_board', 'orvalis360', 'success', '', '2025-06-01 08:00:00-03', '2025-06-01 08:10:00-03'),
  ('_board', 'tarnel_360', 'success', '', '2025-06-01 08:10:00-03', '2025-06-01 08:11:00-03'),
  ('_board', 'pbf_saude', 'success', '', '2025-06-01 08:11:00-03', '2025-06-01 08:12:00-03'),
  ('_board', 'producao', 'success', '', '2025-06-01 08:12:00-03', '2025-06-01 08:13:00-03'),
  ('_board', 'lotacoes_ativas', 'success', '', '2025-06-01 08:13:00-03', '2025-06-01 08:14:00.25-03');
)SQL");
  }
  // Releases the database when the suite ends instead of leaving it to the destruction of static
  // objects at exit.
  static void TearDownTestSuite() { own_.reset(); }
  static inline std::unique_ptr<OwnDatabase> own_;
};

TEST_F(ExecutiveCentre, ProductionOfTheYear) {
  const json p = ex::production("mun", 2025);
  // 2 + 1 + 5 + 2; the 50 of 2024 and the 70 of the base "outra" stay out.
  EXPECT_EQ(p["total"], 10);
  ASSERT_EQ(p["months"].size(), 2u);
  // "FAI" and "fai" are added under one code, 2 + 1 = 3. April has no rows and so no entry.
  EXPECT_EQ(p["months"][0], (json{{"mes", "2025-03"}, {"label", "mar/25"}, {"total", 3}, {"values", {{"FAI", 3}}}}));
  EXPECT_EQ(p["months"][1]["values"], (json{{"FAI", 5}, {"XYZ", 2}}));
  // A known code takes the catalogue's label, not the one in the row; XYZ is outside the catalogue
  // and keeps its own.
  EXPECT_EQ(p["fichas"], (json::array({json{{"key", "FAI"}, {"label", "Atendimento individual"}, {"total", 8}},
                                        json{{"key", "XYZ"}, {"label", "Outra ficha"}, {"total", 2}}})));
  EXPECT_EQ(p["units"], (json::array({json{{"label", "UBS A"}, {"total", 7}}, json{{"label", "UBS B"}, {"total", 3}}})));
  // The two records without a team have no line here, so the teams add up to 8 while the total is
  // 10. The empty professional is likewise not counted below.
  EXPECT_EQ(p["teams"], (json::array({json{{"label", "Equipe Azul"}, {"total", 7}},
                                       json{{"label", "Equipe Verde"}, {"total", 1}}})));
  EXPECT_EQ(p["professionals"], 2);
  EXPECT_EQ(p["lastMonth"]["mes"], "2025-05");
  // The previous month is the one before among those with rows, so May is compared with March.
  EXPECT_EQ(p["previousMonth"]["mes"], "2025-03");
  EXPECT_DOUBLE_EQ(p["deltaPct"].get<double>(), 133.3);  // (7 - 3) / 3
  EXPECT_EQ(p["available"], true);

  // A restricted user sees the rows of the named teams only.
  const json scoped = ex::production("mun", 2025, std::vector<std::string>{"0000000011"},
                                     std::vector<std::string>{"Equipe Azul", " Equipe Azul ", " "});
  // The name comes twice, once with spaces around it, and a blank follows; each row still counts
  // once, 2 + 5 = 7.
  EXPECT_EQ(scoped["total"], 7);
  EXPECT_DOUBLE_EQ(scoped["deltaPct"].get<double>(), 150.0);  // (5 - 2) / 2
  EXPECT_EQ(scoped["teams"].size(), 1u);
  // A list with only blank names must yield nothing and a message, not the production of all
  // teams.
  const json none = ex::production("mun", 2025, std::vector<std::string>{}, std::vector<std::string>{" "});
  EXPECT_EQ(none["scope_message"], ex::SEM_PRODUCAO_EQUIPES);
  EXPECT_EQ(none["available"], false);
  EXPECT_EQ(ex::production("mun", 2023)["available"], false);
}

TEST(ExecutiveCentreValues, LabelsRanksAndNumbers) {
  const std::vector<std::pair<json, std::string>> labels{
      {"2025-12", "dez/25"}, {"2024-7", "jul/24"}, {"2025-13", "2025-13"}, {"2025-00", "2025-00"},
      {"2025-ab", "2025-ab"}, {"2025", "2025"},    {"2025-01-15", "2025-01-15"}, {nullptr, ""}, {"-03", "mar/"}};
  // A label needs a year and a month from 1 to 12; other text comes back unchanged. "2024-7"
  // passes without its zero, and an empty year leaves "mar/".
  for (const auto& [in, out] : labels) EXPECT_EQ(ex::_month_label(in), out) << in.dump();
  EXPECT_EQ(ex::_ficha_rank("FAI"), 0);
  EXPECT_EQ(ex::_ficha_rank("FSA"), 8);
  // The rank compares the code exactly, so "fai" falls after the known codes although production
  // adds it to FAI.
  EXPECT_EQ(ex::_ficha_rank("fai"), 9);
  EXPECT_EQ(ex::_num(nullptr), 0.0);
  EXPECT_EQ(ex::_num(""), 0.0);
  EXPECT_EQ(ex::_num(false), 0.0);
  EXPECT_EQ(ex::_num(7), 7.0);
  EXPECT_EQ(ex::_num("12.5"), 12.5);
  // Text that is not a number gives 0 instead of an error, and a comma is not read as a decimal
  // mark.
  EXPECT_EQ(ex::_num("1,5"), 0.0);
}

TEST_F(ExecutiveCentre, CoverageOfThePreferredPeriod) {
  const json c = ex::coverage("_mun", 200, std::nullopt, "Q1.2025");
  // 30 + 70 updated and 10 late make 110 registered: 110 of 200 people is 55.0, and 100 of 110 is
  // 90.9 after rounding to one decimal.
  EXPECT_EQ(c["updated"], 100);
  EXPECT_EQ(c["late"], 10);
  EXPECT_EQ(c["registered"], 110);
  EXPECT_DOUBLE_EQ(c["coveragePct"].get<double>(), 55.0);
  EXPECT_DOUBLE_EQ(c["freshnessPct"].get<double>(), 90.9);
  // Equipe Vazia has neither updated nor late records and is left out, which also avoids a share
  // of zero.
  ASSERT_EQ(c["teams"].size(), 2u);
  EXPECT_EQ(c["teams"][0], (json{{"label", "Equipe Verde"}, {"updated", 70}, {"late", 0}, {"total", 70}, {"freshness", 100.0}}));
  EXPECT_EQ(c["teams"][1]["freshness"], 75.0);
  EXPECT_EQ(c["period"], "Q1.2025");
  // Without the preferred period the latest well-formed one is shown (Q4 never is).
  EXPECT_EQ(ex::coverage("_mun", 200, std::nullopt, "Q2.2030")["period"], "Q1.2025");
  EXPECT_EQ(ex::coverage("_mun", 200, std::nullopt, "Q3.2024")["registered"], 2);
  // A population that is not a number leaves the coverage null, while the counts of the allowed
  // team, 30 + 10, are still given.
  const json scoped = ex::coverage("_mun", "x", std::vector<std::string>{"0000000011"}, "Q1.2025");
  EXPECT_EQ(scoped["registered"], 40);
  EXPECT_TRUE(scoped["coveragePct"].is_null());
  // An empty team list means no team at all, whereas no list means no restriction.
  EXPECT_EQ(ex::coverage("_mun", 0, std::vector<std::string>{}, "Q1.2025")["available"], false);
  // This client has no cache table: the answer still carries the population instead of failing.
  EXPECT_EQ(ex::coverage("_semtabela", 5, std::nullopt, "")["population"], 5);
}

// A client whose base is written with capitals ("_Rio"): its tables are
// kept under the folded name, and the coverage and the team names of a
// restricted user read them there.
TEST_F(ExecutiveCentre, ClientWithCapitalsReadsItsFoldedTables) {
  // The table is created under its folded name while its row keeps '_Rio'. The name is its own, so
  // the shared tables of "_mun" are not touched.
  own_->exec(
      "CREATE TABLE cache_cadastro_acompanhamento_rio (cliente TEXT, quadrimestre TEXT, nu_ine TEXT, no_equipe TEXT, "
      "qt_fci_atualizado INTEGER, qt_fci_atrasado INTEGER);"
      "INSERT INTO cache_cadastro_acompanhamento_rio VALUES ('_Rio', 'Q1.2025', '0000000077', 'Equipe Rio', 6, 4);");
  const json c = ex::coverage("_Rio", 20, std::nullopt, "Q1.2025");
  EXPECT_EQ(c["registered"], 10);
  EXPECT_DOUBLE_EQ(c["coveragePct"].get<double>(), 50.0);  // 10 of 20
  ASSERT_EQ(c["teams"].size(), 1u);
  EXPECT_EQ(c["teams"][0]["label"], "Equipe Rio");
  // The context given here is empty and holds no labels, so the name has to come from the client's
  // table. value_or turns a missing answer into a failed comparison.
  EXPECT_EQ(ex::allowed_team_names(json::object(), "_Rio", std::vector<std::string>{"0000000077"})
                .value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"Equipe Rio"}));
}

// The load status of the executive centre judges a client row left open by
// the process of its run: running while that process lives; interrupted
// once it has ended without writing its close.
TEST(ExecutiveCentreLoads, ARunningLoadIsJudgedByItsProcess) {
  // A database of its own keeps this run apart from the pbf_saude row that the suite leaves open.
  OwnDatabase own("qexecfim");
  own.set_schema_version();
  ASSERT_TRUE(own_database_up_past_the_grace());
  RunOfAProcess run("pbf_saude", "2025-06", "_mun", "pbf_saude");
  // Queries again at each call, so the second comparison sees the state after the process has
  // ended.
  auto shown = [] {
    const json p = ex::pipeline("_mun");
    return json{{"status", p["loads"][0]["status"]}, {"message", p["loads"][0]["message"]}, {"running", p["running"]}};
  };
  EXPECT_EQ(shown(), (json{{"status", "running"}, {"message", "Execucao iniciada"}, {"running", 1}}));
  run.end_process();
  EXPECT_EQ(shown(), (json{{"status", "error"}, {"message", settings::ENDED_PROCESS_DISPLAY_MESSAGE}, {"running", 0}}));
}

TEST_F(ExecutiveCentre, LoadStatusAndPayload) {
  const json p = ex::pipeline("_mun");
  // "_mun" has five rows, but bpai ran twice and its latest run stands for it. The older error is
  // therefore not among the failures either.
  ASSERT_EQ(p["loads"].size(), 4u);
  std::vector<std::string> order;
  for (const auto& l : p["loads"]) order.push_back(l["task"]);
  // The latest finish comes first. pbf_saude started last but has not finished, so it goes to the
  // end.
  EXPECT_EQ(order, (std::vector<std::string>{"producao", "bpai", "nova_tarefa", "pbf_saude"}));
  EXPECT_EQ(p["loads"][1]["status"], "success");
  // From 09:58:30.4 to 10:00:00 is 89.6 seconds, cut to whole seconds. The status stored as
  // 'SUCCESS' is given in lower case.
  EXPECT_EQ(p["loads"][1]["durationSeconds"], 89);
  EXPECT_EQ(p["loads"][1]["label"], "BPA-I");
  EXPECT_EQ(p["loads"][2]["label"], "nova_tarefa");
  // This row finishes an hour before it starts; the duration stops at 0 instead of going negative.
  EXPECT_EQ(p["loads"][2]["durationSeconds"], 0);
  // Null tells a load without an end from one that took no time.
  EXPECT_TRUE(p["loads"][3]["durationSeconds"].is_null());
  EXPECT_EQ(p["loads"][3]["finished"], "");
  EXPECT_EQ(p["failures"], 1);
  EXPECT_EQ(p["running"], 1);
  EXPECT_EQ(p["lastSuccess"], p["loads"][1]["finished"]);
  EXPECT_EQ(ex::pipeline("_outra")["available"], false);
  // Every task of the load tracking board is named, none shown by its key.
  std::vector<std::string> labels;
  const json board = ex::pipeline("_board");
  for (const auto& l : board["loads"]) labels.push_back(l["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Lotações ativas", "Resumo de produção", "VUR id Ovave", "Tarnel 360",
                                             "Orvalis 360"}));
  // The ISO finish time writes a fraction of a second as six digits.
  const std::string iso = board["loads"][0]["finishedIso"];
  // The search begins at the minutes because the hour depends on the time zone in which the time
  // is written.
  EXPECT_NE(iso.find(":14:00.250000"), std::string::npos) << iso;
  EXPECT_EQ(iso[10], 'T') << iso;

  const json context{{"base", "mun"}, {"populacao_ibge", 200}, {"quad_atual", "Q1.2025"},
                     {"equipes_permitidas", {{"restricted", true}, {"ines", {"0000000022"}},
                                             {"labels", {{"0000000022", "Equipe Verde"}}}}}};
  const json payload = ex::build(context, 2025, true, true);
  EXPECT_EQ(payload["year"], 2025);
  // The user is limited to Equipe Verde, which has one record in March; the two May records of the
  // same unit have no team and stay out.
  EXPECT_EQ(payload["production"]["total"], 1);
  EXPECT_EQ(payload["coverage"]["registered"], 70);
  EXPECT_EQ(payload["pipeline"]["available"], true);
  // With both flags off the parts come back in their empty form, and the coverage still carries
  // the population of 200.
  const json bare = ex::build(context, 2025, false, false);
  EXPECT_EQ(bare["production"], ex::empty_production());
  EXPECT_EQ(bare["coverage"], ex::empty_coverage(200));
}

}  // namespace
}  // namespace quorvel::testing
