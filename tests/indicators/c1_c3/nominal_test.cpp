/*
 * Runs the nominal lists of the C1, R1, C2 and C3 reports end to end against a scratch world. The
 * tests fill source rows, load a report where they need its rows, sometimes edit the loaded table
 * with own_exec, then request a page or an export and check the answer. Edits to a loaded table
 * come after the load, so they show how the list reads stored rows rather than how the load builds
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "c13_world.hpp"
#include "indicators/engine/app.hpp"
#include "support/log_capture.hpp"

using namespace c13;

namespace c13 {
void write_c2(EngineWorld& w);
}

namespace {

// Linear search by key. The result points into the summary passed in, so that JSON must outlive
// it; an absent key gives nullptr.
const ordered_json* item(const ordered_json& summary, const std::string& key) {
  for (const auto& i : summary["items"])
    if (i["key"] == key) return &i;
  return nullptr;
}

TEST(C2Nominal, OneRowPerChildWithThePracticeSummaryAndFilter) {
  C13World w;
  write_c2(w);
  ASSERT_EQ(w.load("c2_cuidado_infantil").status, 200);
  // An earlier-month row of K1 under the same citizen: the person is listed once, on the June row.
  w.own_exec("INSERT INTO orvalis_360_c2_mun (quadrimestre, competencia, competencia_label, mes, ano, competencia_fim, "
             "order_by, co_fat_cidadao_pec, co_cidadao, no_cidadao, elegivel_indicador) VALUES ('Q2.2025', '2025-05', "
             "'05/2025', 5, 2025, '2025-05-31', 9999, 0, 21, 'Kauã (antigo)', TRUE)");
  auto a = w.nominal("c2_cuidado_infantil");
  ASSERT_EQ(a.status, 200) << a.text;
  // Five rows are stored but four people are counted, because the added May row shares citizen 21
  // with a loaded one.
  EXPECT_EQ(a.body["recordsTotal"], 4);
  EXPECT_EQ(a.body["recordsFiltered"], 3);  // eligible only
  const auto& s = a.body["practice_summary"];
  EXPECT_EQ(s["total"], 3);
  // Percentages are taken over the 3 eligible people and rounded to two decimals: 1 of 3 is 33.33,
  // 2 of 3 is 66.67.
  EXPECT_EQ((*item(s, "a"))["percentual"], 33.33);
  EXPECT_EQ((*item(s, "c"))["cumpridos"], 2);
  EXPECT_EQ((*item(s, "c"))["percentual"], 66.67);
  EXPECT_EQ((*item(s, "d"))["dispensadas"], 1);
  EXPECT_FALSE(item(s, "a")->contains("dispensadas"));
  for (const auto& row : a.body["data"]) EXPECT_NE(row["order_by"], 9999);

  auto all = w.nominal("c2_cuidado_infantil", {{"formData", {{"elegibilidadeForm", " todos "}}}});
  EXPECT_EQ(all.body["recordsFiltered"], 4);
  auto upper = w.nominal("c2_cuidado_infantil", {{"formData", {{"elegibilidadeForm", "TODOS"}}}});
  EXPECT_EQ(upper.body["recordsFiltered"], 3);
  // Here both key and status match whatever their case, and the key is trimmed. The summary is
  // recomputed over the 2 filtered people.
  auto d = w.nominal("c2_cuidado_infantil", {{"practice_filter", {{"key", " D "}, {"status", "Cumprido"}}}});
  EXPECT_EQ(d.body["recordsFiltered"], 2);
  EXPECT_EQ(d.body["practice_summary"]["total"], 2);
  // An unknown key, a filter that is not an object and an unknown status are each ignored without
  // an error, leaving the 3 eligible people.
  for (const ordered_json& ignored : {ordered_json{{"key", "k"}, {"status", "cumprido"}}, ordered_json("d"),
                                      ordered_json{{"key", "d"}, {"status", "pendente"}}})
    EXPECT_EQ(w.nominal("c2_cuidado_infantil", {{"practice_filter", ignored}}).body["recordsFiltered"], 3);
}

TEST(C2Nominal, TheExportWritesTheFortyColumnsThroughTheGuardedWriter) {
  C13World w;
  write_c2(w);
  ASSERT_EQ(w.load("c2_cuidado_infantil").status, 200);
  auto a = w.nominal("c2_cuidado_infantil", {{"export_csv", true}});
  ASSERT_EQ(a.status, 200) << a.text;
  // The literal is split after the byte order mark because the C of the first heading is a hex
  // digit and would otherwise extend the \xBF escape. Searching backwards from position 0 makes
  // this a starts-with test.
  ASSERT_EQ(a.text.rfind("\xEF\xBB\xBF" "Competência;Cidadão;CPF;CNS;Nascimento;Completa 2 anos;", 0), 0u);
  const std::string header = a.text.substr(3, a.text.find('\n') - 3);
  // 39 separators delimit 40 columns.
  EXPECT_EQ(std::count(header.begin(), header.end(), ';'), 39);
  // A name starting with "=" gets a leading apostrophe, so a spreadsheet shows it as text instead
  // of evaluating it.
  EXPECT_NE(a.text.find(";'=Vitor;"), std::string::npos);
  EXPECT_NE(a.text.find(";100.00;"), std::string::npos);
}

// A database failure in the one-row-per-person query (its table lost the
// citizen column) is the list's own 500 with its label, on a page and on an
// export, and its error line carries the trace of that query.
TEST(C2C3Nominal, AFailingPersonQueryAnswersTheListsOwnError) {
  namespace o = quorvel::indicators;
  const struct {
    std::string report, table, prefix;
  } lists[] = {
      {"c2_cuidado_infantil", "orvalis_360_c2_mun", "Erro nominal C2 Infantil: "},
      {"c3_gestacao_puerperio", "orvalis_360_c3_mun", "Erro nominal C3 Gestacao/Puerperio: "},
  };
  C13World w;
  for (const auto& list : lists) {
    // The table itself stays, so only statements that name the citizen column fail.
    w.own_exec("ALTER TABLE " + list.table + " RENAME COLUMN co_cidadao TO co_cidadao_antes");
    for (const ordered_json& extra : {ordered_json::object(), ordered_json{{"export_csv", true}}}) {
      // Both captures are created anew for each request, so an entry from the page cannot satisfy
      // the check on the export.
      quorvel::testing::LogCapture capture(o::logger()), router(spdlog::default_logger());
      auto failed = w.nominal(list.report, extra);
      EXPECT_EQ(failed.status, 500) << failed.text;
      EXPECT_EQ(failed.body["status"], false) << failed.text;
      EXPECT_EQ(failed.body["message"].get<std::string>().rfind(list.prefix, 0), 0u) << failed.text;
      std::string line;
      // Only an entry with a line break can carry a trace. If none matches, line stays empty and
      // the check below gets empty text.
      for (const auto& entry : capture.entries())
        if (entry.rfind("error|" + list.prefix, 0) == 0 && entry.find('\n') != std::string::npos) line = entry;
      EXPECT_TRUE(quorvel::testing::failure_line(line, line.substr(0, line.find('\n')), "nominal_unique_choice"))
          << list.report;
      // The default logger must stay free of the general failure entry, which shows the list
      // handled the error itself.
      EXPECT_EQ(router.entry_starting("error|Falha ao atender"), "") << list.report;
    }
  }
}

TEST(C1Nominal, WithoutAnOrderThePageIsSortedByAttendanceDay) {
  C13World w;
  // Record 1 falls on the 7th and record 2 on the 5th, so sorting by id would give the reverse of
  // the expected days.
  write_places(w);
  // The later record is the earlier attendance of the month.
  w.pec_exec(citizen(1, {100}, "Ana", "1980-01-15", CNS_ANA, "", 2) + fai(1, 100, 20250507, 2, 2, 2, 2) +
             fai(2, 100, 20250505, 2, 2, 2, 2));
  ASSERT_EQ(w.load("c1_mais_acesso").status, 200);
  auto days = [](const quorvel::testing::EngineAnswer& a) {
    std::vector<std::string> out;
    for (const auto& r : a.body["data"]) out.push_back(r["dt_atendimento"].get<std::string>());
    return out;
  };
  const std::vector<std::string> ascending{"2025-05-05", "2025-05-07"};
  EXPECT_EQ(days(w.nominal("c1_mais_acesso")), ascending);
  EXPECT_EQ(days(w.nominal("c1_mais_acesso", {{"order", ordered_json::array()}})), ascending);
  // An order entry with a direction but no column still sorts by day, descending.
  EXPECT_EQ(days(w.nominal("c1_mais_acesso", {{"order", {{{"dir", "desc"}}}}})),
            (std::vector<std::string>{"2025-05-07", "2025-05-05"}));
}

TEST(C1Nominal, RiversideTeamsLeaveTheC1ListAndAloneMakeTheR1List) {
  C13World w;
  write_places(w);
  w.pec_exec(citizen(1, {100}, "Ana", "1980-01-15", CNS_ANA, "", 2) + fai(1, 100, 20250505, 2, 2, 2, 2) +
             fai(2, 100, 20250506, 2, 2, 4, 2) + fai(3, 100, 20250507, 3, 3, 4, 4));
  ASSERT_EQ(w.load("c1_mais_acesso").status, 200);
  // A NULL team code makes a plain SQL "not in" test yield NULL, which would drop the row; the C1
  // count below guards against that.
  w.own_exec("UPDATE orvalis_360_c1_mun SET nu_ine = NULL WHERE order_by = 1");
  auto none = w.nominal("r1_mais_acesso");
  EXPECT_EQ(none.body["recordsTotal"], 0);
  // Set after the load, so the same stored rows move between lists: the two with a team code go to
  // R1, and the one without stays in C1.
  C13World::riverside({"0000000103"});
  auto c1 = w.nominal("c1_mais_acesso");
  EXPECT_EQ(c1.body["recordsTotal"], 1);  // the row without INE stays
  auto r1 = w.nominal("r1_mais_acesso", {{"formData", {{"tipoForm", "Programada"}}}});
  EXPECT_EQ(r1.body["recordsTotal"], 2);
  EXPECT_EQ(r1.body["recordsFiltered"], 1);
  auto csv = w.nominal("r1_mais_acesso", {{"export_csv", 1}});
  EXPECT_NE(csv.response.headers.value("Content-Disposition").find("orvalis_360_r1_lista_nominal_"), std::string::npos);
}

}  // namespace
