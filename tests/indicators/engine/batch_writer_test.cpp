#include "indicators/engine/batch_writer.hpp"

#include <gtest/gtest.h>

#include "support/own_db.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

TEST(BatchWriter, ArraysPerColumnStatementsAndConflicts) {
  quorvel::testing::OwnDatabase own("qbatch");
  own.exec("CREATE TABLE t (k BIGINT PRIMARY KEY, txt TEXT, d DATE, n NUMERIC(14,2), b BOOLEAN, j JSONB)");
  std::vector<o::BatchColumn> cols = {{"k", "bigint"}, {"txt", "text"},    {"d", "date"},
                                      {"n", "numeric"}, {"b", "boolean"}, {"j", "jsonb"}};
  std::vector<o::BatchRow> rows;
  for (int i = 1; i <= 12001; ++i)
    rows.push_back({i, i % 2 ? ordered_json("a \"q\" \\ {x},y") : ordered_json(nullptr), "2025-03-01", 1.5,
                    i % 3 == 0, ordered_json{{"nome", "São João"}, {"i", i}}});
  auto conn = db::connect();
  db::Cursor cur(*conn);
  o::BatchWriter writer("t", cols, 5000, o::OnConflict::update_others, {"k"});
  EXPECT_EQ(writer.write(cur, rows), 3u);  // 5000 + 5000 + 2001, one parameter per column each
  conn->commit();
  cur.execute("SELECT COUNT(*) AS n, COUNT(txt) AS t, SUM(n)::TEXT AS s FROM t");
  auto r = *cur.fetchone();
  EXPECT_EQ(r["n"], 12001);
  EXPECT_EQ(r["t"], 6001);
  EXPECT_EQ(r["s"], "18001.50");
  cur.execute("SELECT txt, j->>'nome' AS nome, d::TEXT AS d FROM t WHERE k = 1");
  r = *cur.fetchone();
  EXPECT_EQ(r["txt"], "a \"q\" \\ {x},y");
  EXPECT_EQ(r["nome"], "São João");
  EXPECT_EQ(r["d"], "2025-03-01");
  // A second write of the same keys updates every other column.
  rows.resize(2);
  rows[0][1] = "novo";
  writer.write(cur, rows);
  cur.execute("SELECT txt FROM t WHERE k = 1");
  EXPECT_EQ((*cur.fetchone())["txt"], "novo");
  conn->commit();

  // A column named to take the current time on an update does (an aggregate's updated_at).
  own.exec("CREATE TABLE agg (k BIGINT PRIMARY KEY, v TEXT, updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW())");
  own.exec("INSERT INTO agg VALUES (1, 'velho', '2020-01-01'), (2, 'outro', '2020-01-01')");
  o::BatchWriter touching("agg", {{"k", "bigint"}, {"v", "text"}}, 10, o::OnConflict::update_others, {"k"},
                          {"updated_at"});
  touching.write(cur, {{1, "novo"}, {3, "terceiro"}});
  conn->commit();
  cur.execute("SELECT string_agg(k || ':' || v || ':' || (updated_at > '2021-01-01'), ',' ORDER BY k) AS s FROM agg");
  EXPECT_EQ((*cur.fetchone())["s"], "1:novo:true,2:outro:false,3:terceiro:true");

  // flush_batch commits on its own; a failing batch is rolled back alone.
  o::BatchWriter plain("t", cols, 5000);
  EXPECT_EQ(o::flush_batch(*conn, plain, {}), 0);
  EXPECT_EQ(o::flush_batch(*conn, plain, {{20000, "x", nullptr, nullptr, nullptr, nullptr}}), 1);
  EXPECT_THROW(o::flush_batch(*conn, plain, {{20001, "y", nullptr, nullptr, nullptr, nullptr}, {1, "dup", nullptr, nullptr, nullptr, nullptr}}),
               db::DbError);
  cur.execute("SELECT COUNT(*) AS n FROM t WHERE k >= 20000");
  EXPECT_EQ((*cur.fetchone())["n"], 1);
}

namespace {

// Every row of a table as one text, in key order.
std::string table_text(db::Cursor& cur, const std::string& table) {
  cur.execute("SELECT string_agg(t::TEXT, E'\\n' ORDER BY q, k) AS s FROM (SELECT q, k, txt, d, n, b, j, f, z FROM " +
              table + ") t");
  return (*cur.fetchone())["s"].get<std::string>();
}

// Tables of the same shape, one per way of writing, keyed (q, k), and the
// columns the writers send.
std::vector<o::BatchColumn> make_keyed_tables(quorvel::testing::OwnDatabase& own,
                                              std::initializer_list<const char*> tables) {
  for (const char* t : tables)
    own.exec(std::string("CREATE TABLE ") + t +
             " (id BIGSERIAL PRIMARY KEY, q TEXT NOT NULL, k BIGINT NOT NULL, txt TEXT, d DATE, n NUMERIC(14,2), "
             "b BOOLEAN DEFAULT FALSE, j JSONB, f DOUBLE PRECISION, z INTEGER DEFAULT 7, UNIQUE (q, k))");
  return {{"q", "text"}, {"k", "bigint"}, {"txt", "text"}, {"d", "date"},
          {"n", "numeric"}, {"b", "boolean"}, {"j", "jsonb"}, {"f", "double precision"}};
}

}  // namespace

TEST(BatchWriter, RecordsStoreTheSameRowsByCopyAsByTheInsertAndKeepTheConflictRule) {
  quorvel::testing::OwnDatabase own("qbatchcp");
  const auto cols = make_keyed_tables(own, {"by_insert", "by_copy"});
  const char* texts[] = {"tab\there", "line\nbreak\r\n", "back\\slash \\N", "\\.", "", "NULL", "São \"João\" {a,b}"};
  db::Rows records;
  for (int i = 1; i <= 40; ++i) {
    ordered_json r = {{"q", "Q2.2025"}, {"k", i}, {"txt", texts[i % 7]}, {"d", i % 5 ? ordered_json("2025-05-0" + std::to_string(1 + i % 9)) : ordered_json(nullptr)},
                      {"n", i * 1.25}, {"b", i % 2 == 0}, {"j", {{"nome", texts[i % 7]}, {"i", i}}}, {"f", i / 3.0}};
    if (i % 4 == 0) r.erase("txt");  // a missing value is stored as null
    records.push_back(r);
  }
  auto conn = db::connect();
  db::Cursor cur(*conn);
  const o::BatchWriter insert("by_insert", cols, 16, o::OnConflict::do_nothing, {"q", "k"});
  const o::BatchWriter copy("by_copy", cols, 16, o::OnConflict::do_nothing, {"q", "k"});
  auto as_batch = [&](const db::Rows& rs) {
    std::vector<o::BatchRow> out;
    for (const auto& r : rs) out.push_back(o::batch_row(r, cols));
    return out;
  };
  insert.write(cur, as_batch(records));
  {
    quorvel::testing::StatementLog log;
    EXPECT_EQ(copy.write_records(cur, records), 40);
    auto sent = log.take();
    ASSERT_EQ(sent.size(), 3u);  // one COPY under a savepoint, nothing read back
    EXPECT_EQ(sent[0], "SAVEPOINT batch_copy");
    EXPECT_EQ(sent[1].rfind("COPY by_copy (", 0), 0u) << sent[1];
    EXPECT_EQ(sent[2], "RELEASE SAVEPOINT batch_copy");
  }
  conn->commit();
  EXPECT_EQ(table_text(cur, "by_copy"), table_text(cur, "by_insert"));

  // A page with stored keys (changed values), new keys and a key repeated
  // within it goes through the insert: stored rows and the first of a repeat stay.
  db::Rows again;
  for (int i = 35; i <= 45; ++i) again.push_back({{"q", "Q2.2025"}, {"k", i}, {"txt", "novo"}, {"n", 1}});
  again.push_back({{"q", "Q2.2025"}, {"k", 45}, {"txt", "repetido"}});
  db::Rows repeat_only = {{{"q", "Q3.2025"}, {"k", 1}, {"txt", "um"}}, {{"q", "Q3.2025"}, {"k", 1}, {"txt", "dois"}}};
  for (const auto* page : {&again, &repeat_only}) {
    insert.write(cur, as_batch(*page));
    EXPECT_EQ(copy.write_records(cur, *page), static_cast<std::int64_t>(page->size()));
  }
  conn->commit();
  EXPECT_EQ(table_text(cur, "by_copy"), table_text(cur, "by_insert"));
  cur.execute("SELECT string_agg(txt, ',' ORDER BY q, k) AS s FROM by_copy WHERE k IN (1, 40, 41, 45)");
  EXPECT_EQ((*cur.fetchone())["s"], "line\nbreak\r\n,novo,novo,um");

  // A failing COPY leaves nothing of the page behind.
  db::Rows broken = {{{"q", "Q1.2026"}, {"k", 1}}, {{"q", "Q1.2026"}, {"k", 2}, {"d", "not a date"}}};
  EXPECT_THROW(copy.write_records(cur, broken), db::DbError);
  conn->rollback();
  cur.execute("SELECT COUNT(*) AS n FROM by_copy WHERE q = 'Q1.2026'");
  EXPECT_EQ((*cur.fetchone())["n"], 0);
}

// Rows handed over cell by cell (columns found where the previous record had
// them, by name otherwise) store what their value tuples store, by COPY on a
// new page and through the conflict rule on a page of stored keys, and the
// writer answers the same counts.
TEST(BatchWriter, CellsStoreWhatTheirTuplesStore) {
  quorvel::testing::OwnDatabase own("qbatchcell");
  const auto cols = make_keyed_tables(own, {"by_tuples", "by_cells", "by_upsert"});
  db::Rows records;
  for (int i = 1; i <= 30; ++i) {
    ordered_json r = {{"q", "Q2.2025"}, {"k", i}, {"txt", i % 3 ? ordered_json("t\t" + std::to_string(i)) : ordered_json(nullptr)},
                      {"d", "2025-05-0" + std::to_string(1 + i % 9)}, {"n", i * 0.5}, {"b", i % 2 == 0},
                      {"j", {{"i", i}}}, {"f", i / 7.0}};
    if (i % 4 == 0) r.erase("d");
    if (i % 5 == 0) {  // the same keys in another order, and one more
      ordered_json moved = {{"extra", 1}};
      for (auto it = r.rbegin(); it != r.rend(); ++it) moved[it.key()] = it.value();
      r = moved;
    }
    records.push_back(r);
  }
  auto conn = db::connect();
  db::Cursor cur(*conn);
  const o::BatchWriter tuples("by_tuples", cols, 8, o::OnConflict::update_others, {"q", "k"});
  const o::BatchWriter cells("by_cells", cols, 8, o::OnConflict::update_others, {"q", "k"});
  o::BatchWriter upsert("by_upsert", cols, 8, o::OnConflict::update_others, {"q", "k"});
  upsert.expect_stored_keys();
  for (int round = 0; round < 2; ++round) {  // new keys, then changed values of stored keys
    if (round)
      for (auto& r : records) r["txt"] = "novo";
    std::vector<o::BatchRow> values;
    for (const auto& r : records) values.push_back(o::batch_row(r, cols));
    o::RecordColumns find(cols);
    bool copied = !round;
    const auto by_tuples = tuples.write_new(cur, values);
    const auto by_cells =
        cells.write_new(cur, records.size(), [&](std::size_t r, std::size_t c) { return find.find(records[r], c); },
                        &copied);
    bool upsert_copied = true;
    const auto by_upsert =
        upsert.write_new(cur, records.size(), [&](std::size_t r, std::size_t c) { return find.find(records[r], c); },
                         &upsert_copied);
    EXPECT_EQ(by_cells, by_tuples);
    EXPECT_EQ(by_upsert, by_tuples);
    EXPECT_EQ(copied, round == 0);
    EXPECT_FALSE(upsert_copied);
    conn->commit();
    for (const char* t : {"by_cells", "by_upsert"}) EXPECT_EQ(table_text(cur, t), table_text(cur, "by_tuples")) << t;
  }
}

// Rows kept as the server's text store what the same rows read as records
// store, by COPY on a new page and through the conflict rule on a page of
// stored keys (texts with tabs, line breaks, backslashes, quotes and braces,
// nulls, JSON), with the same counts.
TEST(BatchWriter, TextRowsStoreWhatTheirRecordsStore) {
  quorvel::testing::OwnDatabase own("qbatchtext");
  const auto cols = make_keyed_tables(own, {"by_records", "by_text"});
  auto conn = db::connect();
  db::Cursor cur(*conn);
  const o::BatchWriter records("by_records", cols, 8, o::OnConflict::update_others, {"q", "k"});
  const o::BatchWriter text("by_text", cols, 8, o::OnConflict::update_others, {"q", "k"});
  for (const char* changed : {"", "novo"}) {  // new keys, then changed values of stored keys
    const std::string page =
        "SELECT 'Q2.2025'::TEXT AS q, i::BIGINT AS k, 0 AS extra, "
        "CASE WHEN i % 4 = 0 THEN NULL WHEN '" + std::string(changed) + "' <> '' THEN '" + changed + "' ELSE "
        "(ARRAY[E'tab\\there', E'line\\nbreak\\r\\n', E'back\\\\slash \\\\N', E'\\\\.', '', 'NULL', "
        "'São \"João\" {a,b}'])[1 + i % 7] END AS txt, CASE WHEN i % 5 > 0 THEN DATE '2025-05-01' + i % 9 END AS d, "
        "(i * 1.25)::NUMERIC AS n, i % 2 = 0 AS b, json_build_object('nome', E'a\\tb \"c\"', 'i', i) AS j, "
        "i / 3.0::FLOAT8 AS f FROM generate_series(1, 30) i";
    const db::Rows rows = conn->exec(page).rows;
    const db::TextRows texts = conn->exec_text(page);
    ASSERT_EQ(texts.size(), 30);
    o::RecordColumns find(cols);
    std::vector<int> at;
    for (const auto& c : cols) at.push_back(texts.column(c.name));
    bool by_copy = false;
    const auto written = records.write_new(cur, rows.size(), [&](std::size_t r, std::size_t c) {
      return find.find(rows[r], c);
    });
    const auto written_text = text.write_new_text(
        cur, 30,
        [&](std::size_t r, std::size_t c) -> std::optional<std::string_view> {
          const int row = static_cast<int>(r);
          if (texts.is_null(row, at[c])) return std::nullopt;
          return texts.text(row, at[c]);
        },
        &by_copy);
    EXPECT_EQ(written_text, written);
    EXPECT_EQ(by_copy, *changed == '\0');
    conn->commit();
    EXPECT_EQ(table_text(cur, "by_text"), table_text(cur, "by_records"));
  }
  cur.execute("SELECT string_agg(txt, '|' ORDER BY k) AS s FROM by_text WHERE k IN (1, 4, 5)");
  EXPECT_EQ((*cur.fetchone())["s"], "novo|novo");
}
