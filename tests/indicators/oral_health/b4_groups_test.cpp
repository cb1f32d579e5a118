// B4's list groups kept by the load: the same rows the list groups from its
// rows, the page reading them while the rows carry the mark they were kept
// with, and grouping the rows again once any of them changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "indicators/oral_health/b4_groups.hpp"
#include "indicators/oral_health/config.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

const std::string ROWS = "orvalis_360_bucal_nominal_mun", GROUPS = "orvalis_360_bucal_b4_grupos_mun",
                  MARK = "orvalis_360_bucal_b4_marca_mun";

// One stored B4 row of Q2.2025 (other quadrimestres and reports named).
struct Row {
  int id;
  const char* competencia;
  const char* day;  // dt_registro, or null
  const char* ine;
  const char* cid;  // detalhes co_cidadao, or null
  long fact;        // co_fat_cidadao_pec, 0 for null
  const char* cns;
  const char* cpf;
  const char* name;
  const char* unit;
  const char* micro;
  const char* professional;
  bool numerator;
  const char* quad = "Q2.2025";
  const char* report = o::BUCAL_B4;
};

std::string text(const char* v) { return v ? std::string("'") + v + "'" : std::string("NULL"); }

std::string values(const Row& r) {
  const std::string month = std::string(r.competencia).substr(5, 2), year = std::string(r.competencia).substr(0, 4);
  return "(" + std::to_string(r.id) + ", " + text(r.quad) + ", " + text(r.report) + ", 'B4', " + text(r.competencia) +
         ", '" + month + "/" + year + "', " + month + ", " + year + ", '" + r.competencia + "-28', " +
         std::to_string(1000 + r.id) + ", 'k:" + std::to_string(r.id) + "', " + text(r.day) + ", " +
         (r.fact ? std::to_string(r.fact) : std::string("NULL")) + ", " + text(r.name) + ", " + text(r.cpf) + ", " +
         text(r.cns) + ", '2017-03-10', 8, 'MASCULINO', " + text(r.unit) + ", " +
         text(r.unit ? (std::string("Unidade ") + r.unit).c_str() : nullptr) + ", " + text(r.ine) + ", " +
         text(r.ine ? (std::string("eSB ") + r.ine).c_str() : nullptr) + ", " + text(r.micro) + ", '71', " +
         text(r.professional) + ", 1, " + (r.numerator ? "TRUE" : "FALSE") + ", " + (r.numerator ? "FALSE" : "TRUE") +
         ", " + (r.cid ? std::string("'{\"co_cidadao\": \"") + r.cid + "\"}'" : std::string("'{}'")) + ")";
}

const char* const COLUMNS =
    "(id, quadrimestre, report, report_label, competencia, competencia_label, mes, ano, competencia_fim, order_by, "
    "source_key, dt_registro, co_fat_cidadao_pec, no_cidadao, nu_cpf_cidadao, nu_cns_cidadao, dt_nascimento, idade, "
    "ds_sexo, nu_cnes, no_unidade_saude, nu_ine, no_equipe, nu_micro_area, tipo_equipe, no_profissional, quantidade, "
    "is_numerador, is_denominador, detalhes)";

// Davi (citizen 1003): two June participations under eSB 301 (the later
// one's unit and professional are the group's), a June denominator row
// without a date and a July one. Eva (fact 104, no citizen code) linked to
// 301 and 302 in June. Yara by her CNS alone, Caio by his CPF alone, one
// participation each; an unidentified participant without a team; two rows
// of one child on the same day (the later id wins). Rows of another
// quadrimestre and another report stay out.
// Groups of Q2.2025: Davi June 301 and July 301, Eva June 301 and 302,
// Yara, Caio, the unidentified one, Lia: 8.
const std::vector<Row>& fixture() {
  static const std::vector<Row> rows = {
      {1, "2025-06", "2025-06-10", "0000000301", "1003", 103, "700000000000001", nullptr, "Davi Rocha", "0001", "01",
       "Dra Ana", true},
      {2, "2025-06", "2025-06-12", "0000000301", "1003", 103, "700000000000001", nullptr, "Davi Rocha", "0002", "02",
       "Dr Beto", true},
      {3, "2025-06", nullptr, "0000000301", "1003", 103, "700000000000001", nullptr, "Davi Rocha", "0003", "03",
       nullptr, false},
      {4, "2025-07", nullptr, "0000000301", "1003", 103, "700000000000001", nullptr, "Davi Rocha", "0001", "01",
       nullptr, false},
      {5, "2025-06", nullptr, "0000000301", nullptr, 104, "700000000000002", nullptr, "Eva Dias", "0001", "04", nullptr,
       false},
      {6, "2025-06", nullptr, "0000000302", nullptr, 104, "700000000000002", nullptr, "Eva Dias", "0001", "04", nullptr,
       false},
      {7, "2025-06", "2025-06-12", "0000000301", nullptr, 0, "898000000000456", nullptr, "Yara", "0001", nullptr,
       "Dra Ana", true},
      {8, "2025-06", "2025-06-10", "0000000301", nullptr, 0, nullptr, "52998224725", "Caio", "0001", "05", "Dra Ana",
       true},
      {9, "2025-06", "2025-06-10", nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, "Dra Ana", true},
      {10, "2025-06", "2025-06-15", "0000000302", "1010", 110, nullptr, nullptr, "Lia", "0004", "06", "Dr X", true},
      {11, "2025-06", "2025-06-15", "0000000302", "1010", 110, nullptr, nullptr, "Lia", "0005", "07", "Dr Y", true},
      {12, "2025-02", "2025-02-10", "0000000301", "1003", 103, nullptr, nullptr, "Davi Rocha", "0001", "01", "Dra Ana",
       true, "Q1.2025"},
      {13, "2025-06", "2025-06-10", "0000000301", "1003", 103, nullptr, nullptr, "Davi Rocha", "0001", "01", "Dra Ana",
       true, "Q2.2025", o::BUCAL_B1},
  };
  return rows;
}

class B4Groups : public ::testing::Test {
protected:
  void SetUp() override {
    std::string list;
    for (const auto& r : fixture()) list += (list.empty() ? "" : ", ") + values(r);
    world.own_exec(std::string("INSERT INTO ") + ROWS + " " + COLUMNS + " VALUES " + list);
  }

  void keep() {
    auto c = db::connect();
    db::Cursor cur(*c);
    o::keep_b4_groups(cur, world.base, "Q2.2025");
    c->commit();
  }

  quorvel::testing::EngineAnswer page(const ordered_json& extra = ordered_json::object()) {
    ordered_json body = {{"base", "_mun"},      {"quad", "Q2.2025"},        {"limit", 100},
                         {"last_id", 0},        {"origem", "nominal"},      {"populacaoIBGE", 20000},
                         {"page_cache", false}, {"report", o::BUCAL_B4},    {"uniqStarted", 0},
                         {"draw", 1},           {"length", 100}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return EngineWorld::post(*app, "/orvalis360", body);
  }

  // The names of a page's rows, in its order.
  std::vector<std::string> names(const ordered_json& extra = ordered_json::object()) {
    auto a = page(extra);
    EXPECT_EQ(a.status, 200) << a.text;
    std::vector<std::string> out;
    for (const auto& r : a.body.value("data", ordered_json::array()))
      out.push_back(r["no_cidadao"].is_null() ? "-" : r["no_cidadao"].get<std::string>());
    return out;
  }

  EngineWorld world;
  std::unique_ptr<quorvel::http::Application> app = world.app("public");
};

// The requests a user makes of the list that read whole groups.
const std::vector<ordered_json>& whole_group_pages() {
  static const std::vector<ordered_json> pages = [] {
    std::vector<ordered_json> out = {ordered_json::object(),
                                     {{"formData", {{"equipeForm", "0000000301"}}}},
                                     {{"formData", {{"competenciaForm", "2025-06"}, {"equipeForm", "0000000302"}}}},
                                     {{"start", 2}, {"length", 3}}};
    for (int column : {0, 1, 2, 3, 4, 5, 8, 9})
      for (const char* dir : {"asc", "desc"}) out.push_back({{"order", {{{"column", column}, {"dir", dir}}}}});
    return out;
  }();
  return pages;
}

TEST_F(B4Groups, KeptGroupsAreTheRowsTheListGroupsFromItsRows) {
  // The list's answers grouped from the rows, before anything is kept.
  std::vector<ordered_json> grouped;
  for (const auto& extra : whole_group_pages()) {
    auto a = page(extra);
    ASSERT_EQ(a.status, 200) << a.text;
    grouped.push_back(a.body);
  }
  EXPECT_EQ(grouped.front()["recordsTotal"], 8);
  keep();
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM " + GROUPS), "8");
  // The kept rows and the grouping statement over the same rows, both ways.
  const std::string grouping =
      o::bucal_b4_rows_sql(o::bucal_plain_rows_sql(ROWS, "WHERE quadrimestre = 'Q2.2025' AND report = '" +
                                                              std::string(o::BUCAL_B4) + "'", false));
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM (SELECT * FROM " + GROUPS + " EXCEPT ALL " + grouping + ") d"), "0");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM (" + grouping + " EXCEPT ALL SELECT * FROM " + GROUPS + ") d"), "0");
  // Lia's group takes the later of her two rows of the same day; Davi's
  // June group the unit and professional of his latest participation.
  EXPECT_EQ(world.own_scalar("SELECT nu_cnes || ' ' || nu_micro_area || ' ' || no_profissional || ' ' || "
                             "(detalhes->>'registros_agregados') FROM " + GROUPS + " WHERE no_cidadao = 'Lia'"),
            "0005 07 Dr Y 2");
  EXPECT_EQ(world.own_scalar("SELECT nu_cnes || ' ' || no_profissional || ' ' || percentual || ' ' || "
                             "(detalhes->>'registros_agregados') FROM " + GROUPS +
                             " WHERE no_cidadao = 'Davi Rocha' AND competencia = '2025-06'"),
            "0002 Dr Beto 100 3");
  // Read from the kept groups, every page answers as it did.
  for (std::size_t i = 0; i < whole_group_pages().size(); ++i) {
    auto a = page(whole_group_pages()[i]);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body, grouped[i]) << whole_group_pages()[i].dump();
  }
}

TEST_F(B4Groups, TheListReadsTheKeptGroupsUntilARowChanges) {
  keep();
  // Renamed by hand in the kept groups only: a page over whole groups shows
  // the kept name; a search or a unit or micro-area filter groups the rows.
  world.own_exec("UPDATE " + GROUPS + " SET no_cidadao = 'Mantida' WHERE no_cidadao = 'Yara'");
  const ordered_json by_name = {{"order", {{{"column", 1}, {"dir", "asc"}}}}};
  // By name, nulls last: the unidentified participant ends the list.
  const std::vector<std::string> kept = {"Caio", "Davi Rocha", "Davi Rocha", "Eva Dias", "Eva Dias", "Lia", "Mantida",
                                         "-"},
                                 grouped = {"Caio", "Davi Rocha", "Davi Rocha", "Eva Dias", "Eva Dias", "Lia", "Yara",
                                            "-"};
  EXPECT_EQ(names(by_name), kept);
  EXPECT_EQ(names({{"formData", {{"equipeForm", "0000000301"}, {"competenciaForm", "2025-06"}}}, {"order", by_name["order"]}}),
            (std::vector<std::string>{"Caio", "Davi Rocha", "Eva Dias", "Mantida"}));
  EXPECT_EQ(names({{"search_value", "Ya"}}), (std::vector<std::string>{"Yara"}));
  EXPECT_EQ(names({{"formData", {{"unidadeForm", "0001"}}}, {"order", by_name["order"]}}),
            (std::vector<std::string>{"Caio", "Davi Rocha", "Davi Rocha", "Eva Dias", "Eva Dias", "Yara"}));

  // Each change of a row moves the mark: the list groups the rows (Yara's
  // name comes back); undone, the mark is the kept one again.
  struct Change {
    const char* what;
    std::string change, undo;
  };
  const std::string set = "UPDATE " + ROWS + " SET ";
  const std::vector<Change> changes = {
      {"name", set + "no_cidadao = 'Davi R.' WHERE id = 2", set + "no_cidadao = 'Davi Rocha' WHERE id = 2"},
      {"professional to null", set + "no_profissional = NULL WHERE id = 2", set + "no_profissional = 'Dr Beto' WHERE id = 2"},
      {"micro-area", set + "nu_micro_area = '09' WHERE id = 8", set + "nu_micro_area = '05' WHERE id = 8"},
      {"day", set + "dt_registro = '2025-06-09' WHERE id = 2", set + "dt_registro = '2025-06-12' WHERE id = 2"},
      {"team", set + "nu_ine = '0000000302' WHERE id = 8", set + "nu_ine = '0000000301' WHERE id = 8"},
      {"month", set + "competencia = '2025-07' WHERE id = 8", set + "competencia = '2025-06' WHERE id = 8"},
      {"quantity", set + "quantidade = 2 WHERE id = 7", set + "quantidade = 1 WHERE id = 7"},
      {"numerator", set + "is_numerador = FALSE WHERE id = 1", set + "is_numerador = TRUE WHERE id = 1"},
      {"citizen code", set + "detalhes = '{\"co_cidadao\": \"1004\"}' WHERE id = 5", set + "detalhes = '{}' WHERE id = 5"},
      {"fact id", set + "co_fat_cidadao_pec = 105 WHERE id = 6", set + "co_fat_cidadao_pec = 104 WHERE id = 6"},
      {"a row added", "INSERT INTO " + ROWS + " " + COLUMNS + " VALUES " +
                          values({20, "2025-06", "2025-06-20", "0000000301", nullptr, 0, "898000000000456", nullptr,
                                  "Yara", "0001", nullptr, "Dra Ana", true}),
       "DELETE FROM " + ROWS + " WHERE id = 20"},
      {"a row removed", "DELETE FROM " + ROWS + " WHERE id = 11", "INSERT INTO " + ROWS + " " + COLUMNS + " VALUES " +
                                                                       values(fixture()[10])},
  };
  for (const auto& c : changes) {
    world.own_exec(c.change);
    const auto now = names(by_name);
    EXPECT_EQ(std::count(now.begin(), now.end(), "Mantida"), 0) << c.what;
    EXPECT_EQ(std::count(now.begin(), now.end(), "Yara"), 1) << c.what;
    world.own_exec(c.undo);
    EXPECT_EQ(names(by_name), kept) << c.what;
  }

  // A new keeping takes the rows as they are; nothing kept, the rows are grouped.
  keep();
  EXPECT_EQ(names(by_name), grouped);
  world.own_exec("UPDATE " + GROUPS + " SET no_cidadao = 'Mantida' WHERE no_cidadao = 'Yara'");
  world.own_exec("DELETE FROM " + MARK);
  EXPECT_EQ(names(by_name), grouped);
}

}  // namespace
