// Writing oral-health nominal rows: one row per quadrimestre, report,
// competence month and source key (the first of a batch wins), details
// stored as a record, extra keys ignored, and a second write of the same key
// updating the stored row in place.
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/oral_health/denominators.hpp"
#include "indicators/oral_health/nominal_rows.hpp"
#include "support/own_db.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

ordered_json nominal_row(const std::string& month, const std::string& key, bool numerator) {
  return {{"quadrimestre", "Q2.2025"}, {"report", "b1_primeira_consulta"}, {"report_label", "B1"},
          {"competencia", month},      {"competencia_label", month.substr(5) + "/" + month.substr(0, 4)},
          {"mes", std::stoi(month.substr(5))}, {"ano", 2025}, {"competencia_fim", month + "-28"},
          {"order_by", 7},             {"source_key", key}, {"quantidade", 1},
          {"is_numerador", numerator}, {"is_denominador", false}};
}

std::string stored(const std::string& table) {
  std::string out;
  for (const auto& r : db::fetch_all("SELECT competencia || '/' || source_key || '/' || is_numerador::TEXT || '/' || "
                                     "detalhes::TEXT AS r FROM " + table + " ORDER BY competencia, source_key")) {
    out += (out.empty() ? "" : " ") + r["r"].get<std::string>();
  }
  return out;
}

std::int64_t write(const std::string& table, const db::Rows& rows) {
  auto c = db::connect();
  db::Cursor cur(*c);
  const std::int64_t sent = o::upsert_saude_bucal_nominal_rows(cur, table, rows);
  c->commit();
  return sent;
}

}  // namespace

TEST(OralHealthNominalUpsert, DistinctRowsOnceAndASecondWriteInPlace) {
  quorvel::testing::OwnDatabase own{"bucalnom"};
  {
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    o::ensure_orvalis_bucal_tables(cur, "_mun");
    c->commit();
  }
  const std::string table = o::bucal_nominal_table("_mun");

  // Nothing to write sends nothing: not even a table that does not exist is touched.
  EXPECT_EQ(write("public.tabela_que_nao_existe", {}), 0);

  ordered_json first = nominal_row("2025-05", "atd:1", false);
  first["detalhes"] = {{"sem_evento_12m", true}};
  ordered_json repeated = nominal_row("2025-05", "atd:1", true);  // same key: dropped
  ordered_json other_month = nominal_row("2025-06", "atd:1", false);
  other_month["__page_total_rows"] = 5;  // a page figure, not a column
  ordered_json empty_details = nominal_row("2025-06", "atd:2", false);
  empty_details["detalhes"] = ordered_json::object();
  EXPECT_EQ(write(table, {first, repeated, other_month, empty_details}), 3);
  EXPECT_EQ(stored(table),
            "2025-05/atd:1/false/{\"sem_evento_12m\": true} 2025-06/atd:1/false/{} 2025-06/atd:2/false/{}");

  const std::string before =
      db::fetch_all("SELECT id || '/' || created_at::TEXT AS k FROM " + table + " WHERE competencia = '2025-05'")[0]["k"].get<std::string>();
  EXPECT_EQ(write(table, {nominal_row("2025-05", "atd:1", true)}), 1);
  const auto after = db::fetch_all("SELECT id || '/' || created_at::TEXT AS k, is_numerador, detalhes FROM " + table +
                                   " WHERE competencia = '2025-05'");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["k"].get<std::string>(), before);
  EXPECT_EQ(after[0]["is_numerador"], true);
  EXPECT_EQ(after[0]["detalhes"], ordered_json::object());
  EXPECT_EQ(db::fetch_all("SELECT COUNT(*)::INTEGER AS n FROM " + table)[0]["n"], 3);

  // The eMulti nominal table is written with the same 33 columns.
  EXPECT_EQ(o::emulti_nominal_insert_cols(), o::saude_bucal_nominal_insert_cols());
  EXPECT_EQ(o::emulti_nominal_insert_cols().size(), 33u);
}

// The write reads the values from the rows where they are; what it stores is
// what the distinct value tuples of the rows store through the writer, for
// rows whose keys come in other orders, lack columns, repeat a key or carry
// details that are empty or not a record, on a new page and on a page of
// stored keys.
TEST(OralHealthNominalUpsert, StoresWhatTheValueTuplesOfTheRowsStore) {
  quorvel::testing::OwnDatabase own{"bucalnomt"};
  {
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    for (const char* suffix : {"_mun", "_tup"}) o::ensure_orvalis_bucal_tables(cur, suffix);
    c->commit();
  }
  const std::string by_rows = o::bucal_nominal_table("_mun"), by_tuples = o::bucal_nominal_table("_tup");
  db::Rows page;
  for (int i = 0; i < 60; ++i) {
    ordered_json r = nominal_row(i % 2 ? "2025-05" : "2025-06", "pop:" + std::to_string(i % 50), i % 3 == 0);
    r["quantidade"] = i % 4 == 0 ? ordered_json(2.5) : ordered_json(i);
    r["nu_ine"] = "000" + std::to_string(i % 7);
    if (i % 5 == 0) r["detalhes"] = {{"i", i}, {"nome", "São \"João\"\t"}};
    if (i % 5 == 1) r["detalhes"] = ordered_json::object();
    if (i % 5 == 2) r["detalhes"] = ordered_json::array({1});
    if (i % 5 == 3) r["detalhes"] = "texto";
    if (i % 6 == 0) r.erase("nu_ine");
    if (i % 9 == 0) {  // the same keys in another order
      ordered_json moved = ordered_json::object();
      for (auto it = r.rbegin(); it != r.rend(); ++it) moved[it.key()] = it.value();
      r = moved;
    }
    page.push_back(r);
  }
  auto all_rows = [](const std::string& table) {
    return db::fetch_all("SELECT string_agg((to_jsonb(t) - 'id' - 'created_at')::TEXT, E'\\n' ORDER BY competencia, "
                         "source_key) AS s FROM " + table + " t")[0]["s"].get<std::string>();
  };
  for (int round = 0; round < 2; ++round) {  // new keys, then the same keys again
    if (round) page.resize(30);
    auto c = db::connect();
    db::Cursor cur(*c);
    const auto tuples = o::build_nominal_insert_values(page);
    o::nominal_upsert_writer(by_tuples).write_new(cur, tuples);
    EXPECT_EQ(o::upsert_saude_bucal_nominal_rows(cur, by_rows, page), static_cast<std::int64_t>(tuples.size()));
    c->commit();
    EXPECT_EQ(all_rows(by_rows), all_rows(by_tuples));
  }
  EXPECT_EQ(db::fetch_all("SELECT COUNT(*)::INTEGER AS n FROM " + by_rows)[0]["n"], 50);
}
