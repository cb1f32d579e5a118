/*
 * Runs the nominal enrichment over pages of rows against a PEC database filled by hand. A test
 * builds its world, inserts citizen facts, opens a session on that database and passes the cursor
 * and the rows to the call, which edits the rows in place. One test compares each row's details
 * with the expected record, the other checks that a refused page stays as it was.
 */
#include "indicators/nominal/enrichment.hpp"

#include <gtest/gtest.h>

#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

// Takes the shared test server's parameters and swaps in the database of this world, so the
// session reads the facts the test inserted.
std::unique_ptr<quorvel::pec::ConexaoPec> pec_session(const EngineWorld& w) {
  auto params = quorvel::testing::pg_params();
  params["dbname"] = w.pec.name();
  return std::make_unique<quorvel::pec::ConexaoPec>(db::Connection::open(db::Keywords(params.begin(), params.end())),
                                                    true);
}

}  // namespace

// Fact 100 belongs to citizen 1, fact 101 to no citizen. Each row ends with a
// details record of its own holding `co_cidadao` exactly when its fact key is
// a positive whole number the PEC knows a citizen for.
TEST(NominalEnrichment, DetailsHoldTheCitizenOfAPositiveFactKeyAndNothingStale) {
  EngineWorld w;
  w.pec_exec("INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, no_cidadao) VALUES "
             "(100, 1, 'a'), (101, NULL, 'b')");
  auto session = pec_session(w);
  auto cur = session->cursor();
  struct Case {
    // Record equality in ordered_json depends on key order: for `{"co_cidadao": 9, "y": 2}` the
    // expected `y`, then `co_cidadao` 1, means the old key is removed and the new one appended,
    // not overwritten in place.
    ordered_json fact, details, expected;
  } cases[] = {
      {100, {{"x", 1}}, {{"x", 1}, {"co_cidadao", 1}}},
      {" 100 ", nullptr, {{"co_cidadao", 1}}},
      {"100", "{\"co_cidadao\": 9, \"y\": 2}", {{"y", 2}, {"co_cidadao", 1}}},
      {101, {{"co_cidadao", 9}}, ordered_json::object()},
      {555, "{\"co_cidadao\": 7}", ordered_json::object()},
      {0, {{"co_cidadao", 9}}, ordered_json::object()},
      {-100, nullptr, ordered_json::object()},
      {"4a", nullptr, ordered_json::object()},
      {true, nullptr, ordered_json::object()},
      {100.0, nullptr, ordered_json::object()},
      {nullptr, {{"co_cidadao", 9}}, ordered_json::object()},
  };
  db::Rows rows;
  // Rows keep the order of the cases, so index i below pairs each result with its expectation.
  for (const auto& c : cases) rows.push_back({{"co_fat_cidadao_pec", c.fact}, {"detalhes", c.details}});
  o::enriquecer_cadastros_nominais(cur, rows);
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i]["detalhes"], cases[i].expected) << "row " << i << " fact " << cases[i].fact.dump();
}

// Details that are not a record refuse the whole page before anything changes.
TEST(NominalEnrichment, DetailsThatAreNotARecordLeaveThePageUntouched) {
  EngineWorld w;
  w.pec_exec("INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, no_cidadao) VALUES (100, 1, 'a')");
  auto session = pec_session(w);
  auto cur = session->cursor();
  // The text "null" is refused, while a real null counts as empty details in the test above.
  for (const ordered_json& bad : {ordered_json("null"), ordered_json("[1]"), ordered_json(3), ordered_json::array()}) {
    // The valid row comes first: if rows were changed while being checked, its 9 would already be
    // 1 when the second is refused.
    db::Rows rows = {{{"co_fat_cidadao_pec", 100}, {"detalhes", {{"co_cidadao", 9}}}},
                     {{"co_fat_cidadao_pec", 100}, {"detalhes", bad}}};
    const db::Rows before = rows;
    try {
      o::enriquecer_cadastros_nominais(cur, rows);
      // Non-fatal, so the comparison below and the remaining bad values still run.
      ADD_FAILURE() << bad.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Os detalhes da produção nominal devem ser um objeto JSON.");
    }
    EXPECT_EQ(rows, before) << bad.dump();
  }
}
