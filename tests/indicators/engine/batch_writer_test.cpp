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
