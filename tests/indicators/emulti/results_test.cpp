#include "indicators/emulti/results.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "indicators/emulti/catalogue.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/oral_health/nominal_rows.hpp"
#include "support/column_types.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

class EmultiResults : public ::testing::Test {
protected:
  // One aggregate row as the rebuild writes it.
  void aggregate(const std::string& report, const std::string& month, const std::string& ine, double num, double den) {
    const double result = den ? o::round2(report == o::EMULTI_M1 ? num / den : num / den * 100) : 0;
    world.own_exec("INSERT INTO orvalis_360_emulti_mun (quadrimestre, report, report_label, competencia, "
                   "competencia_label, mes, ano, competencia_inicio, competencia_fim, nu_ine, no_equipe, numerador, "
                   "denominador, percentual) VALUES ('Q1.2025', '" + report + "', 'x', '" + month + "', 'l', " +
                   std::to_string(std::stoi(month.substr(5))) + ", 2025, '" + month + "-01', ('" + month +
                   "-01'::DATE + INTERVAL '1 month - 1 day')::DATE, '" + ine + "', 'Equipe " + ine + "', " +
                   std::to_string(num) + ", " + std::to_string(den) + ", " + std::to_string(result) + ")");
  }
  // One nominal row of a record dated `day`.
  void nominal(const std::string& report, int id, const std::string& day, const std::string& cbo, bool num, bool den,
               const std::string& type, const std::string& person, const std::string& details = "{}",
               const std::string& ine = "0000000101") {
    world.own_exec("INSERT INTO orvalis_360_emulti_nominal_mun (quadrimestre, report, report_label, competencia, "
                   "competencia_label, mes, ano, competencia_fim, order_by, source_key, dt_registro, "
                   "co_fat_cidadao_pec, no_cidadao, nu_cns_cidadao, dt_nascimento, nu_ine, nu_cbo, tipo_registro, "
                   "is_numerador, is_denominador, detalhes) VALUES ('Q3.2025', '" + report + "', 'x', '" +
                   day.substr(0, 7) + "', 'l', 1, 2025, '" + day + "', " + std::to_string(id) + ", 'k" +
                   std::to_string(id) + "', '" + day + "', " + person + ", 'Pessoa " + person +
                   "', lpad('" + person + "', 15, '7'), '1990-01-01', '" + ine + "', '" + cbo + "', '" + type + "', " +
                   (num ? "TRUE" : "FALSE") + ", " + (den ? "TRUE" : "FALSE") + ", '" + details + "')");
  }
  // Each M2 row's key and its mark ("-" when not decided).
  std::string marks() {
    return world.own_scalar("SELECT string_agg(source_key || '=' || COALESCE(contado_como_compartilhado::TEXT, '-'), "
                            "' ' ORDER BY order_by) FROM orvalis_360_emulti_nominal_mun WHERE report = '" +
                            std::string(o::EMULTI_M2) + "'");
  }
  void rebuild_m2() {
    o::LocalConnection local(0);
    o::rebuild_saude_emulti_aggregates(local.cur(), "_mun", "Q3.2025", o::EMULTI_M2, "2025-09-01", "2025-12-31", {});
    local.commit();
  }
  std::string written(const std::string& report) {
    return world.own_scalar("SELECT string_agg(competencia || '=' || numerador || '/' || denominador || ':' || percentual, "
                            "' ' ORDER BY competencia) FROM orvalis_360_emulti_mun WHERE report = '" + report + "'");
  }
  EngineWorld world;
};

}  // namespace

// The worked examples of the dashboard.
TEST_F(EmultiResults, DashboardWorkedExamples) {
  aggregate(o::EMULTI_M1, "2025-01", "A", 10, 5);
  aggregate(o::EMULTI_M1, "2025-02", "A", 12, 4);
  aggregate(o::EMULTI_M1, "2025-01", "B", 5, 5);
  aggregate(o::EMULTI_M2, "2025-01", "A", 3, 10);
  aggregate(o::EMULTI_M2, "2025-02", "A", 5, 10);
  aggregate(o::EMULTI_M2, "2025-01", "B", 1, 4);
  o::LocalConnection local(0);
  auto m1 = o::get_orvalis_emulti_dashboard(local.cur(), "_mun", "Q1.2025", o::EMULTI_M1, std::nullopt, {});
  EXPECT_EQ(m1["competencias"][0]["numerador"], 15.0);
  EXPECT_EQ(m1["competencias"][0]["denominador"], 10.0);
  EXPECT_EQ(m1["competencias"][0]["percentual"], 1.5);
  EXPECT_EQ(m1["competencias"][1]["percentual"], 3.0);
  EXPECT_EQ(m1["totals"]["numerador"], 15.0);
  EXPECT_EQ(m1["totals"]["denominador"], 10.0);
  EXPECT_EQ(m1["totals"]["percentual"], 1.75);
  EXPECT_EQ(m1["totals"]["percentual_agregado"], 1.75);
  EXPECT_EQ(m1["total_rows"], 10.0);
  auto m2 = o::get_orvalis_emulti_dashboard(local.cur(), "_mun", "Q1.2025", o::EMULTI_M2, std::nullopt, {});
  EXPECT_EQ(m2["competencias"][0]["percentual"], 28.57);
  EXPECT_EQ(m2["competencias"][1]["percentual"], 50.0);
  EXPECT_EQ(m2["totals"]["numerador"], 9.0);
  EXPECT_EQ(m2["totals"]["denominador"], 24.0);
  EXPECT_EQ(m2["totals"]["percentual"], 32.5);
  EXPECT_EQ(m2["totals"]["classificacao"], "Otimo");
  // A restricted user sees only the teams of the scope, in the totals and the filters alike.
  auto scoped = o::get_orvalis_emulti_dashboard(local.cur(), "_mun", "Q1.2025", o::EMULTI_M2, std::nullopt, {"B"});
  EXPECT_EQ(scoped["totals"]["percentual"], 25.0);
  EXPECT_EQ(scoped["searchable"]["nu_ine_no_equipe"], (ordered_json{{"B", "Equipe B"}}));
  auto none = o::get_orvalis_emulti_dashboard(local.cur(), "_mun", "Q1.2025", o::EMULTI_M2, std::nullopt, {"Z"});
  EXPECT_EQ(none["totals"]["percentual"], 0.0);
  EXPECT_EQ(none["totals"]["competencias"], 0);
  EXPECT_EQ(none["totals"]["classificacao"], "Regular");
  EXPECT_TRUE(none["data"].empty());
}

// A new occupation counts only in months that end on or after 1 December 2025;
// three attendances of one person give 3.00; 3 shared of 10 actions give 30.00.
TEST_F(EmultiResults, RebuildRules) {
  nominal(o::EMULTI_M1, 1, "2025-11-20", "225125", true, false, "ATENDIMENTO_INDIVIDUAL", "1");
  nominal(o::EMULTI_M1, 2, "2025-10-02", "251510", true, false, "ATENDIMENTO_INDIVIDUAL", "2");
  nominal(o::EMULTI_M1, 3, "2025-10-03", "251510", true, false, "ATENDIMENTO_INDIVIDUAL", "2");
  nominal(o::EMULTI_M1, 4, "2025-10-04", "251510", true, false, "ATENDIMENTO_INDIVIDUAL", "2");
  o::LocalConnection local(0);
  EXPECT_EQ(o::rebuild_saude_emulti_aggregates(local.cur(), "_mun", "Q3.2025", o::EMULTI_M1, "2025-09-01",
                                               "2025-12-31", {}),
            3);
  local.commit();
  // October and November: person 2 only; December: the new occupation's record joins (window 2025-09-01..12-31).
  EXPECT_EQ(written(o::EMULTI_M1), "2025-10=3.00/1.00:3.00 2025-11=3.00/1.00:3.00 2025-12=4.00/2.00:2.00");
  // A listed month is rebuilt alone; the others stay.
  world.own_exec("UPDATE orvalis_360_emulti_mun SET numerador = 99 WHERE competencia = '2025-10'");
  o::rebuild_saude_emulti_aggregates(local.cur(), "_mun", "Q3.2025", o::EMULTI_M1, "2025-09-01", "2025-12-31",
                                     {"2025-11"});
  local.commit();
  EXPECT_EQ(written(o::EMULTI_M1), "2025-10=99.00/1.00:3.00 2025-11=3.00/1.00:3.00 2025-12=4.00/2.00:2.00");

  for (int i = 0; i < 10; ++i)
    nominal(o::EMULTI_M2, 100 + i, "2025-09-1" + std::to_string(i % 9), "251510", i < 3, true,
            i < 3 ? "ATENDIMENTO_INDIVIDUAL_COMPARTILHADO" : "ATENDIMENTO_INDIVIDUAL", std::to_string(10 + i));
  o::rebuild_saude_emulti_aggregates(local.cur(), "_mun", "Q3.2025", o::EMULTI_M2, "2025-09-01", "2025-09-30", {});
  local.commit();
  EXPECT_EQ(written(o::EMULTI_M2), "2025-09=3.00/10.00:30.00");
}

// M2's months add whole competence months, as its list holds them: the row
// of 31 July falls in no window but its own months' (November's is August
// to November), and the row of 31 May, where a window counted by days would
// start September's, in none at all, so the list leaves it out; and the
// list's denominator column counts an action recorded twice once, as the
// aggregate does. So every row the list holds counts in some month, and the
// rows of each window's four months add up to the month's figures, and to
// the dashboard's sums.
TEST_F(EmultiResults, M2WindowsAreTheWholeMonthsItsListShows) {
  nominal(o::EMULTI_M2, 1, "2025-05-31", "251510", true, true, "ATENDIMENTO_INDIVIDUAL_COMPARTILHADO", "1");
  nominal(o::EMULTI_M2, 2, "2025-06-01", "251510", false, true, "ATENDIMENTO_INDIVIDUAL", "2");
  nominal(o::EMULTI_M2, 3, "2025-07-31", "251510", true, true, "ATENDIMENTO_INDIVIDUAL_COMPARTILHADO", "3");
  nominal(o::EMULTI_M2, 4, "2025-09-30", "251510", false, true, "ATENDIMENTO_INDIVIDUAL", "4");
  // An attendance of 15 October recorded as plain and as shared by the same
  // main professional: one action, the shared one.
  const std::string main_professional = R"({"profissional_principal_key": "cns:700000000000011"})";
  nominal(o::EMULTI_M2, 5, "2025-10-15", "251510", true, true, "ATENDIMENTO_INDIVIDUAL_COMPARTILHADO", "5",
          main_professional);
  nominal(o::EMULTI_M2, 6, "2025-10-15", "251510", false, true, "ATENDIMENTO_INDIVIDUAL", "5", main_professional);
  rebuild_m2();
  EXPECT_EQ(written(o::EMULTI_M2),
            "2025-09=1.00/3.00:33.33 2025-10=2.00/3.00:66.67 2025-11=1.00/2.00:50.00 2025-12=1.00/2.00:50.00");
  o::LocalConnection local(0);
  const auto d = o::get_orvalis_emulti_dashboard(local.cur(), "_mun", "Q3.2025", o::EMULTI_M2, std::nullopt, {});
  EXPECT_EQ(d["totals"]["numerador"], 5.0);
  EXPECT_EQ(d["totals"]["denominador"], 10.0);

  auto pub = world.app("public");
  const ordered_json request = {{"base", "_mun"},    {"quad", "Q3.2025"},        {"limit", 500},
                                {"last_id", 0},       {"origem", "nominal"},      {"report", o::EMULTI_M2},
                                {"populacaoIBGE", 20000}, {"page_cache", false}, {"draw", 1}, {"start", 0}, {"length", 500}};
  const auto list = EngineWorld::post(*pub, "/orvalis360", request);
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["recordsTotal"], 5);
  auto number = [](const ordered_json& v) { return v.is_number() ? v.get<double>() : std::stod(v.get<std::string>()); };
  // The month and the three before it, within the year of these rows.
  auto in_window = [](const std::string& m, const std::string& end) {
    return m.substr(0, 4) == end.substr(0, 4) && std::stoi(m.substr(5)) <= std::stoi(end.substr(5)) &&
           std::stoi(m.substr(5)) >= std::stoi(end.substr(5)) - 3;
  };
  for (const auto& r : list.body["data"]) {
    const std::string m = r["competencia"].get<std::string>();
    EXPECT_TRUE(std::any_of(d["competencias"].begin(), d["competencias"].end(),
                            [&](const ordered_json& month) { return in_window(m, month["competencia"]); }))
        << r["dt_registro"];
  }
  double numerator = 0, denominator = 0;
  for (const auto& month : d["competencias"]) {
    const std::string end = month["competencia"].get<std::string>();
    double num = 0, den = 0;
    for (const auto& r : list.body["data"]) {
      if (!in_window(r["competencia"].get<std::string>(), end)) continue;
      num += number(r["count_a"]);
      den += number(r["count_b"]);
    }
    EXPECT_EQ(num, month["numerador"].get<double>()) << end;
    EXPECT_EQ(den, month["denominador"].get<double>()) << end;
    numerator += num;
    denominator += den;
  }
  EXPECT_EQ(numerator, d["totals"]["numerador"].get<double>());
  EXPECT_EQ(denominator, d["totals"]["denominador"].get<double>());

  // A month's filter stays inside the bound: May's row is not listed either.
  ordered_json may = request;
  may["formData"] = {{"competenciaForm", "2025-05"}};
  const auto none = EngineWorld::post(*pub, "/orvalis360", may);
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(none.body["recordsTotal"], 5);
  EXPECT_EQ(none.body["recordsFiltered"], 0);
}

// A plain action counts once when the same team, day, person or group and
// main professional also recorded it as shared. The rebuild marks it for the
// whole quadrimestre, so a twin brought by a later page still marks a row an
// earlier page wrote; the shared record itself is never marked.
TEST_F(EmultiResults, M2MarksThePlainTwinOfASharedActionForTheWholeQuadrimestre) {
  const std::string prof_a = R"({"profissional_principal_key": "cns:700000000000011")",
                    prof_b = R"({"profissional_principal_key": "cns:700000000000022")";
  struct Case {
    const char* what;
    bool collective;
    std::string plain_details, twin_details, twin_day, twin_ine;
    const char* mark;
  };
  const std::vector<Case> cases = {
      {"same team, day, person and professional", false, prof_a + "}", prof_a + "}", "2025-10-15", "0000000101",
       "true"},
      {"another day", false, prof_a + "}", prof_a + "}", "2025-10-16", "0000000101", "false"},
      {"another team", false, prof_a + "}", prof_a + "}", "2025-10-15", "0000000102", "false"},
      {"another main professional", false, prof_a + "}", prof_b + "}", "2025-10-15", "0000000101", "false"},
      {"no main professional", false, "{}", "{}", "2025-10-15", "0000000101", "false"},
      {"the same group", true, prof_a + R"(, "grupo_key": "g1"})", prof_a + R"(, "grupo_key": "g1"})", "2025-10-15",
       "0000000101", "true"},
      {"another group", true, prof_a + R"(, "grupo_key": "g2"})", prof_a + R"(, "grupo_key": "g3"})", "2025-10-15",
       "0000000101", "false"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    nominal(o::EMULTI_M2, 10 + static_cast<int>(i), "2025-10-15", "251510", false, true,
            cases[i].collective ? "ATIVIDADE_COLETIVA" : "ATENDIMENTO_INDIVIDUAL", std::to_string(30 + i),
            cases[i].plain_details);
  rebuild_m2();
  EXPECT_EQ(marks(), "k10=false k11=false k12=false k13=false k14=false k15=false k16=false");
  for (std::size_t i = 0; i < cases.size(); ++i)
    nominal(o::EMULTI_M2, 50 + static_cast<int>(i), cases[i].twin_day, "251510", true, true,
            cases[i].collective ? "ATIVIDADE_COLETIVA_COMPARTILHADA" : "ATENDIMENTO_INDIVIDUAL_COMPARTILHADO",
            std::to_string(30 + i), cases[i].twin_details, cases[i].twin_ine);
  rebuild_m2();
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(world.own_scalar("SELECT contado_como_compartilhado::TEXT FROM orvalis_360_emulti_nominal_mun WHERE "
                               "source_key = 'k" + std::to_string(10 + i) + "'"),
              cases[i].mark)
        << cases[i].what;
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM orvalis_360_emulti_nominal_mun WHERE order_by >= 50 AND "
                             "contado_como_compartilhado"),
            "0");
}

// Rows stored before they carried the mark have none; the schema run marks
// every quadrimestre that holds such a row, and has nothing to do after.
TEST_F(EmultiResults, M2RowsWithoutAMarkAreMarkedWhole) {
  const std::string prof = R"({"profissional_principal_key": "cns:700000000000011"})";
  nominal(o::EMULTI_M2, 1, "2025-10-15", "251510", false, true, "ATENDIMENTO_INDIVIDUAL", "5", prof);
  nominal(o::EMULTI_M2, 2, "2025-10-15", "251510", true, true, "ATENDIMENTO_INDIVIDUAL_COMPARTILHADO", "5", prof);
  nominal(o::EMULTI_M2, 3, "2025-10-20", "251510", false, true, "ATENDIMENTO_INDIVIDUAL", "6", prof);
  EXPECT_EQ(marks(), "k1=- k2=- k3=-");
  o::LocalConnection local(0);
  EXPECT_EQ(o::mark_undecided_emulti_m2_rows(local.cur(), "_mun"), 3);
  local.commit();
  EXPECT_EQ(marks(), "k1=true k2=false k3=false");
  EXPECT_EQ(o::mark_undecided_emulti_m2_rows(local.cur(), "_mun"), 0);
}

// The nominal rows of eMulti and oral health travel by COPY when their keys
// are new: the writer's element types must be the table columns' types.
TEST(EmultiNominalRows, TheWriterColumnsNameTheTypesOfTheNominalTables) {
  EngineWorld world;
  {
    o::LocalConnection local(0);
    o::ensure_orvalis_emulti_tables(local.cur(), "_mun");
    o::ensure_orvalis_bucal_tables(local.cur(), "_mun");
    local.commit();
  }
  for (const char* table : {"orvalis_360_emulti_nominal_mun", "orvalis_360_bucal_nominal_mun"})
    EXPECT_EQ(quorvel::testing::mistyped_columns(world, table, o::nominal_insert_columns()), "") << table;
}
