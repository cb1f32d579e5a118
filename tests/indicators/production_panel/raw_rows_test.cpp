// The raw rows of a page read as plain records against the same rows read
// as JSON records (the former read): records, page groups and stored rows,
// on texts that need escaping or stripping. (The sources of a synthetic
// municipality are compared in publication_test.)
#include "indicators/production_panel/raw_rows.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "indicators/production_panel/generation.hpp"
#include "indicators/production_panel/storage.hpp"
#include "support/engine_world.hpp"
#include "support/pg_test.hpp"
#include "staging_twins.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

// A source row as the former read kept it: the paging key dropped and the
// categories made a list.
ordered_json former_record(db::Row r) {
  r["categoria"] = o::normalizar_categorias(r.value("categoria", ordered_json()));
  r.erase("order_by");
  return r;
}

// Both reads of one statement on `conn`: the JSON records and the page.
std::vector<ordered_json> read_both(db::Connection& conn, const std::string& sql, const db::Params& params,
                                    o::RawPage& page) {
  std::vector<ordered_json> former;
  for (auto& r : conn.exec(sql, params).rows) former.push_back(former_record(std::move(r)));
  const db::TextRows text = conn.exec_text(sql, params);
  page.add(text, text.size());
  return former;
}

void expect_same_records(const std::vector<ordered_json>& former, const o::RawPage& page) {
  ASSERT_EQ(page.size(), former.size());
  for (std::size_t i = 0; i < former.size(); ++i) EXPECT_EQ(page.record(i).dump(), former[i].dump()) << "row " << i;
  EXPECT_EQ(o::agrupar_para_front(page).dump(), o::agrupar_para_front(former).dump());
  // The groups' text is the dump the page answer made of them.
  std::size_t count = 0;
  EXPECT_EQ(o::groups_json_text(page, &count),
            o::agrupar_para_front(former).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  EXPECT_EQ(count, o::agrupar_para_front(former).size());
}

// Writes both forms into twins of the staging table; the rows that differ.
std::string stored_difference(const t::EngineWorld& w, const std::vector<ordered_json>& former, const o::RawPage& page) {
  w.own_exec(staging_twins_sql({"raw_former", "raw_records"}));
  auto conn = db::connect();
  db::Cursor cur(*conn);
  o::write_tarnel_360_raw_rows(cur, former, "raw_former", o::RawWrite::copy);
  o::write_tarnel_360_raw_rows(cur, page, "raw_records");
  conn->commit();
  // Row for row in order: the ids number the rows as written.
  return w.own_scalar("SELECT COUNT(*) FROM raw_former f FULL JOIN raw_records r USING (id) "
                      "WHERE (f.*)::TEXT IS DISTINCT FROM (r.*)::TEXT");
}

// The output columns of a source with texts to escape and strip.
const char* const ODD_ROWS =
    "SELECT * FROM (VALUES "
    "('Q1.2025', '01', '2025', '{C1TOTALCONS,AGEND}', 1, 'N/A', 'Tab\there', 'INE 1', 'Eq \"A\"', '7001', "
    "'Back\\slash', 'CNES', 'Line\nbreak', 'F', 'UBS', 'Consulta', 'FAI', 'N/A', DATE '2025-01-02', '898', NULL, "
    "DATE '1990-03-10', 'Maria', 10::BIGINT), "
    "('Q1.2025', '01', '2025', ' { C1TOTALCONS , \u00a0AGEND} ', NULL, 'N/A', 'Tab\there', 'INE 1', 'Eq \"A\"', '7001', "
    "'Back\\slash', 'CNES', 'Line\nbreak', 'F', 'UBS', 'Consulta', 'FAI', 'N/A', NULL, NULL, NULL, NULL, NULL, 11), "
    "('Q1.2025', '02', '2025', 'PLAIN', 3, NULL, 'x', 'y', 'z', 'w', 'v', 'u', 't', 's', 'r', 'q', 'p', 'o', NULL, "
    "NULL, NULL, NULL, NULL, 11), "
    "('Q1.2025', '03', '2025', '{C99}', 1, 'N\u00c3O INFORMADO', E'Bell\\u0007 x', 'c', 'd', 'e', 'f', 'g', 'h', "
    "'i', 'j', 'k', 'l', 'm', NULL, NULL, NULL, NULL, NULL, 12), "
    "('Q1.2025', '02', '2025', '{}', 1, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', NULL, NULL, "
    "NULL, NULL, NULL, 12), "
    "('Q1.2025', '02', '2025', NULL, 1, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', NULL, NULL, "
    "NULL, NULL, NULL, 13)) AS q(quadrimestre, mes, ano, categoria, total, nu_cbo, no_cbo, nu_ine, no_equipe, "
    "nu_cns, no_profissional, nu_cnes, no_unidade_saude, ds_sexo, ds_local_atendimento, ds_tipo_atendimento, "
    "origem, responsavel, dt_atend, nu_cns_cidadao, nu_cpf_cidadao, dt_nascimento, no_cidadao, order_by)";

}  // namespace

TEST(ProductionPanelRawRows, TextsToEscapeAndStripReadAsTheJsonRecords) {
  t::EngineWorld world;
  auto conn = db::connect();
  o::RawPage page;
  const auto former = read_both(*conn, ODD_ROWS, {}, page);
  conn->rollback();
  expect_same_records(former, page);
  ASSERT_EQ(page.size(), 6u);
  // By hand: the spaces around the braces and the elements go, the
  // no-break space included; a text without braces is one category; "{}"
  // and NULL none.
  EXPECT_EQ(page.record(1)["categoria"].dump(), R"(["C1TOTALCONS","AGEND"])");
  EXPECT_EQ(page.record(2)["categoria"].dump(), R"(["PLAIN"])");
  EXPECT_EQ(page.record(4)["categoria"].dump(), "[]");
  EXPECT_EQ(page.record(5)["categoria"].dump(), "[]");
  EXPECT_EQ(page.rows()[0].key, 10);
  EXPECT_EQ(page.rows()[1].key, 11);
  // Rows 0 and 1 share every group field: C1TOTALCONS and AGEND add 1 (row
  // 0) and 1 (row 1, its NULL total counting one); PLAIN adds 3.
  const ordered_json groups = o::agrupar_para_front(page);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0]["categoria"], "C1TOTALCONS");
  EXPECT_EQ(groups[0]["total"], 2);
  EXPECT_EQ(groups[1]["categoria"], "AGEND");
  EXPECT_EQ(groups[1]["total"], 2);
  EXPECT_EQ(groups[2]["categoria"], "PLAIN");
  EXPECT_EQ(groups[2]["total"], 3);
  EXPECT_TRUE(groups[2]["nu_cbo"].is_null());
  EXPECT_EQ(groups[3]["no_cbo"], "Bell\x07 x");
  EXPECT_NE(o::groups_json_text(page).find(R"("no_cbo":"Bell\u0007 x")"), std::string::npos);
  // The rows the staging table takes (its NOT NULL columns filled).
  auto again = db::connect();
  o::RawPage storable;
  const auto storable_former = read_both(
      *again, std::string("SELECT * FROM (") + ODD_ROWS + ") s WHERE total IS NOT NULL AND nu_cbo IS NOT NULL", {},
      storable);
  again->rollback();
  ASSERT_EQ(storable.size(), 4u);
  EXPECT_EQ(stored_difference(world, storable_former, storable), "0");
  EXPECT_EQ(world.own_scalar("SELECT no_cbo || '|' || no_equipe || '|' || no_profissional || '|' || no_unidade_saude "
                             "|| '|' || array_to_string(categoria, ',') FROM raw_records WHERE id = 1"),
            "Tab\there|Eq \"A\"|Back\\slash|Line\nbreak|C1TOTALCONS,AGEND");
}
