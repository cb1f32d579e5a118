/*
 * Checks the record that follows each load, keyed by base, panel, report and period, against a
 * database of its own. Writes go through set_update_control, which merges with the stored row
 * instead of replacing it, so the order of the writes in a test matters. Other tests cover records
 * that are not simply read back: one rebuilt from cached rows, an overall one derived from the
 * single reports, and the team-profile snapshot kept in a record's state.
 */
#include "indicators/engine/update_control.hpp"

#include <gtest/gtest.h>

#include "indicators/engine/schema.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "support/own_db.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

// Gives each test a new database with the control and overall cache tables. They are created and
// committed on a separate connection inside a migration scope, and the version is recorded after
// that, before the connection that the test uses is opened.
class OrvalisControle : public ::testing::Test {
protected:
  void SetUp() override {
    {
      db::SchemaMigrationScope scope;
      auto c = db::connect();
      db::Cursor cur(*c);
      o::ensure_update_control_table(cur);
      o::ensure_orvalis_geral_cache_table(cur);
      c->commit();
    }
    own.set_schema_version();
    conn = db::connect();
    cur = std::make_unique<db::Cursor>(*conn);
  }
  // Returns a JSON null when there is no record, so that a test can ask is_null() without handling
  // an optional.
  ordered_json get(const std::string& report, const std::string& painel = "orvalis_360") {
    auto c = o::get_update_control(*cur, "_b1", painel, report, "Q1.2025");
    return c ? *c : ordered_json(nullptr);
  }
  // Stores the team-profile snapshot row of _b1 / Q1.2025 with the given SQL value as its state.
  void store_snapshot(const std::string& state_sql) {
    // state_sql is pasted in as an SQL expression, not bound as a value, so a case can store
    // either a JSON object or a JSON string that holds JSON text.
    own.exec("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, state, "
             "rows_processed, message) VALUES ('_b1', 'orvalis_360', 'equipes_perfil', 'Q1.2025', 'running', " +
             state_sql + ", 0, '')");
  }
  // The order of these members matters: they are destroyed in reverse, so the cursor goes before
  // its connection and the connection before the database.
  quorvel::testing::OwnDatabase own{"s8ctl"};
  std::unique_ptr<db::Connection> conn;
  std::unique_ptr<db::Cursor> cur;
};

}  // namespace

TEST_F(OrvalisControle, WriteRules) {
  auto& c = *cur;
  EXPECT_TRUE(get("c1_mais_acesso").is_null());
  o::set_update_control(c, "_b1", "orvalis_360", "c1_mais_acesso", "Q1.2025", "running", std::nullopt,
                        std::nullopt, 0, std::string("Atualizacao iniciada"));
  auto r = get("c1_mais_acesso");
  EXPECT_TRUE(r["last_id"].is_null());
  EXPECT_EQ(r["rows_processed"], 0);
  EXPECT_FALSE(r["started_at"].is_null());
  EXPECT_TRUE(r["finished_at"].is_null());
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // Compares the keys in order, since ordered_json keeps the order in which the serialiser wrote
  // them.
  EXPECT_EQ(keys, (std::vector<std::string>{"base", "painel", "report", "quadrimestre", "status", "started_at",
                                            "finished_at", "last_success_at", "last_id", "state", "rows_processed",
                                            "message", "updated_at"}));
  EXPECT_NE(r["updated_at"].get<std::string>().find('T'), std::string::npos);

  // Sets a count that no write produced, so that "adds nothing" (500 stays) can be told from
  // "starts again" (0).
  c.execute("UPDATE orvalis_360_controle SET rows_processed = 500");
  // A middle page that keeps no row adds nothing; only a first page restarts the count.
  o::set_update_control(c, "_b1", "orvalis_360", "c1_mais_acesso", "Q1.2025", "running", 10, ordered_json{{"p", 1}}, 0);
  EXPECT_EQ(get("c1_mais_acesso")["rows_processed"], 500);
  // The last argument marks a first page. It alone separates this call from the one above, and it
  // takes the count from 500 to 0.
  o::set_update_control(c, "_b1", "orvalis_360", "c1_mais_acesso", "Q1.2025", "running", 10, ordered_json{{"p", 1}}, 0,
                        std::nullopt, true);
  EXPECT_EQ(get("c1_mais_acesso")["rows_processed"], 0);
  o::set_update_control(c, "_b1", "orvalis_360", "c1_mais_acesso", "Q1.2025", "running", 20, std::nullopt, 200);
  EXPECT_EQ(get("c1_mais_acesso")["rows_processed"], 200);
  o::set_update_control(c, "_b1", "orvalis_360", "c1_mais_acesso", "Q1.2025", "success", 30, ordered_json{{"x", 1}}, 50);
  r = get("c1_mais_acesso");
  // Pages add up: 0 + 200 + 50. The message is still the one from the first write, because the
  // writes since then passed none.
  EXPECT_EQ(r["rows_processed"], 250);
  EXPECT_EQ(r["message"], "Atualizacao iniciada");
  EXPECT_EQ(r["state"], ordered_json({{"x", 1}}));
  EXPECT_FALSE(r["last_success_at"].is_null());
  o::set_update_control(c, "_b1", "orvalis_360", "c1_mais_acesso", "Q1.2025", "success");
  // For an ordinary report, a success without a state clears the stored one, here {"x": 1}.
  EXPECT_EQ(get("c1_mais_acesso")["state"], ordered_json::object());
  o::set_update_control(c, "_b1", "orvalis_360", "c1_mais_acesso", "Q1.2025", "error", std::nullopt, std::nullopt, 0,
                        std::string("falhou"));
  r = get("c1_mais_acesso");
  EXPECT_EQ(r["status"], "error");
  // Neither the last success nor this error passed a key, so 30 remains from the write before
  // them. A failed load also keeps the time of the last success.
  EXPECT_EQ(r["last_id"], 30);
  EXPECT_FALSE(r["last_success_at"].is_null());
  EXPECT_FALSE(r["finished_at"].is_null());
  EXPECT_EQ(r["message"], "falhou");

  // The team-profile snapshot survives status writes without a state.
  ordered_json snap = {{"aplicados", {{"0001", "esf_40"}}}};
  o::set_update_control(c, "_b1", "orvalis_360", o::REPORT_EQUIPES_PERFIL, "Q1.2025", "success", 0, snap);
  o::set_update_control(c, "_b1", "orvalis_360", o::REPORT_EQUIPES_PERFIL, "Q1.2025", "running");
  // Unlike an ordinary report, this one keeps its state when a write brings none. Only an explicit
  // state replaces it, and an empty object does count as one, as the next write shows.
  EXPECT_EQ(get(o::REPORT_EQUIPES_PERFIL)["state"], snap);
  o::set_update_control(c, "_b1", "orvalis_360", o::REPORT_EQUIPES_PERFIL, "Q1.2025", "success", 0, ordered_json::object());
  EXPECT_EQ(get(o::REPORT_EQUIPES_PERFIL)["state"], ordered_json::object());
  // A brand-new snapshot row without a state starts empty.
  o::set_update_control(c, "_b1", "orvalis_360", o::REPORT_EQUIPES_PERFIL, "Q2.2025", "running");
  auto q2 = o::get_update_control(c, "_b1", "orvalis_360", o::REPORT_EQUIPES_PERFIL, "Q2.2025");
  ASSERT_TRUE(q2);
  EXPECT_EQ((*q2)["state"], ordered_json::object());

  auto locked = o::get_update_control_for_update(c, "_b1", "orvalis_360", "c1_mais_acesso", "Q1.2025");
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)["status"], "error");

  o::set_update_control(c, "_b1", "tarnel_360", "Resumo", "Q1.2025", "success");
  o::set_update_control(c, "_b1", "orvalis_360", "b1_primeira_consulta", "Q1.2025", "success");
  auto all = o::get_update_controls(c, "_b1", "Q1.2025");
  // The map has a fixed set of 17 entries whether or not a record exists, and those without one
  // are null. The tarnel_360 record appears under its panel name, not under its report "Resumo".
  ASSERT_EQ(all.size(), 17u);
  EXPECT_EQ(all.begin().key(), "cad_acomp");
  EXPECT_TRUE(all["cad_acomp"].is_null());
  EXPECT_EQ(all["c1_mais_acesso"]["status"], "error");
  EXPECT_EQ(all["tarnel_360"]["report"], "Resumo");
  EXPECT_EQ(all["b1_primeira_consulta"]["status"], "success");
  EXPECT_TRUE(all["m2_acoes_interprofissionais"].is_null());
  EXPECT_FALSE(all.contains("r1_mais_acesso"));
}

TEST_F(OrvalisControle, CareLineRebuild) {
  auto& c = *cur;
  // Before the table exists the answer is simply no record. The cursor must remain usable, as the
  // statements below go on with it.
  EXPECT_FALSE(o::ensure_linha_cuidado_update_control(c, "_b1", "orvalis_360", "c4_diabetes", "Q1.2025"));
  c.execute("CREATE TABLE orvalis_360_linha_cuidado_b1 (quadrimestre TEXT, report TEXT, order_by BIGINT)");
  EXPECT_FALSE(o::ensure_linha_cuidado_update_control(c, "_b1", "orvalis_360", "c4_diabetes", "Q1.2025"));
  c.execute(
      "INSERT INTO orvalis_360_linha_cuidado_b1 VALUES ('Q1.2025','c4_diabetes',7),('Q1.2025','c4_diabetes',42),"
      "('Q1.2025','c5_hipertensao',99),('Q1.2025','c5_hipertensao',100)");
  // Only the rows of the requested report count: keys 7 and 42 give last_id 42 and two rows, while
  // 99 and 100 belong to the other report.
  auto rebuilt = o::ensure_linha_cuidado_update_control(c, "_b1", "orvalis_360", "c4_diabetes", "Q1.2025");
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ((*rebuilt)["status"], "success");
  EXPECT_EQ((*rebuilt)["last_id"], 42);
  EXPECT_EQ((*rebuilt)["rows_processed"], 2);
  EXPECT_EQ((*rebuilt)["message"], "Controle reconstruido a partir do cache existente");
  // A failed or running load stays as it is.
  for (const char* status : {"error", "running"}) {
    o::set_update_control(c, "_b1", "orvalis_360", "c5_hipertensao", "Q1.2025", status, 5, std::nullopt, 0);
    auto kept = o::ensure_linha_cuidado_update_control(c, "_b1", "orvalis_360", "c5_hipertensao", "Q1.2025");
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["status"], status);
    EXPECT_EQ((*kept)["last_id"], 5);
  }
}

TEST_F(OrvalisControle, OverallControlWindow) {
  auto& c = *cur;
  // Clears both tables, then records a success for every manual report at 08:00, except the last
  // in the list, which gets `last`. That one value therefore sets how far apart the reports
  // finished, and cache_at sets when the overall cache was published.
  auto seed = [&](const char* last, const char* cache_at) {
    c.execute("DELETE FROM orvalis_360_controle");
    c.execute("DELETE FROM orvalis_360_geral_cache");
    const auto& reports = o::MANUAL_ORVALIS_REPORTS();
    for (size_t i = 0; i < reports.size(); ++i) {
      std::string at = i + 1 == reports.size() ? last : "2025-05-01 08:00:00+00";
      c.execute(
          "INSERT INTO orvalis_360_controle (base, painel, report, quadrimestre, status, started_at, "
          "last_success_at, rows_processed) VALUES ('_b1','orvalis_360',$1,'Q1.2025','success',"
          "'2025-05-01 07:00:00+00',$2::timestamptz,10)",
          {reports[i], at});
    }
    c.execute("INSERT INTO orvalis_360_geral_cache (base, quadrimestre, updated_at) VALUES ('_b1','Q1.2025',$1)",
              {std::string(cache_at)});
  };
  // PostgreSQL prints timestamptz in the session's zone, so the "+00:00" strings expected below
  // depend on this.
  c.execute("SET TIME ZONE 'UTC'");
  // The accepted limit: successes from 08:00 to 14:00 lie exactly six hours apart, and the cache
  // carries the same time as the last of them.
  seed("2025-05-01 14:00:00+00", "2025-05-01 14:00:00+00");
  auto g = o::get_orvalis_geral_update_control(c, "_b1", "Q1.2025");
  EXPECT_EQ(g["status"], "success");
  EXPECT_EQ(g["state"], ordered_json({{"legacy_cache_complete", true}}));
  // Each seeded record holds 10 rows, so 380 stands for 38 reports. The figure moves when the list
  // of manual reports does.
  EXPECT_EQ(g["rows_processed"], 380);
  EXPECT_EQ(g["finished_at"], "2025-05-01T14:00:00+00:00");
  EXPECT_EQ(g["started_at"], "2025-05-01T07:00:00+00:00");
  EXPECT_EQ(g["message"], "Carga completa reconhecida pelo cache geral publicado.");

  // One minute past six hours is too far apart, even though the cache is newer than every report.
  seed("2025-05-01 14:01:00+00", "2025-05-01 14:05:00+00");
  EXPECT_EQ(o::get_orvalis_geral_update_control(c, "_b1", "Q1.2025")["status"], "pending");
  // The spread is within the limit again, but the cache is a minute older than the last success
  // and so cannot include it.
  seed("2025-05-01 14:00:00+00", "2025-05-01 13:59:00+00");
  g = o::get_orvalis_geral_update_control(c, "_b1", "Q1.2025");
  EXPECT_EQ(g["status"], "pending");
  EXPECT_EQ(g["message"], "Carga completa ainda nao registrada para este periodo.");
  EXPECT_TRUE(g["updated_at"].is_null());
  // The stored marker wins, whatever its status.
  o::set_update_control(c, "_b1", "orvalis_360", "geral", "Q1.2025", "error");
  // The seeded reports and cache are still there, yet the stored record is returned and nothing is
  // derived.
  EXPECT_EQ(o::get_orvalis_geral_update_control(c, "_b1", "Q1.2025")["status"], "error");
}

// In the timestamps a T replaces the space, a zone given in hours gains ":00", and a fraction is
// padded to six digits (.5 becomes .500000) or left out when it is zero.
TEST(OrvalisControleForm, SerialisedPieces) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-01-01 08:00:00+00", "2025-01-01T08:00:00+00:00"},
      {"2025-01-01 08:00:00.5-03", "2025-01-01T08:00:00.500000-03:00"},
      {"2025-01-01 08:00:00.000000+05:30", "2025-01-01T08:00:00+05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(o::iso_timestamp(c.in), c.out);
  EXPECT_FALSE(o::serialize_controle(std::nullopt));
  auto p = o::incremental_minimal_payload("c1_mais_acesso", 0, 0, 0);
  EXPECT_EQ(p.dump(),
            R"({"status":true,"report":"c1_mais_acesso","page_rows":0,"total_rows":0,"last_id":0,"processed_rows":0,"controle_atualizacao":null})");
  // The state key is written when a state is passed, even an empty one. The dump above, made
  // without one, has no such key.
  EXPECT_EQ(o::incremental_minimal_payload("x", 5, 9, 12, std::nullopt, ordered_json::object())["state"],
            ordered_json::object());
}

// The team-profile snapshot is the state of one of these records.
TEST_F(OrvalisControle, SnapshotStoredStatesReadAsTheirObjectOrAsAnEmptyMap) {
  struct Case {
    const char* name;
    const char* state_sql;  // nullptr: no snapshot row at all
    ordered_json expected;
  };
  const std::vector<Case> cases = {
      {"no row", nullptr, ordered_json::object()},
      {"an object", R"('{"aplicados": {"0001": "esf_40"}}'::JSONB)", {{"aplicados", {{"0001", "esf_40"}}}}},
      {"JSON text holding an object", R"(to_jsonb('{"generation_id": "g1"}'::TEXT))", {{"generation_id", "g1"}}},
      {"JSON text holding a list", "to_jsonb('[1, 2]'::TEXT)", ordered_json::object()},
      {"a list", "'[1, 2]'::JSONB", ordered_json::object()},
  };
  for (const auto& c : cases) {
    own.exec("DELETE FROM public.orvalis_360_controle");
    if (c.state_sql) store_snapshot(c.state_sql);
    // Reads each case without and with the row lock. For these states, all of which can be
    // decoded, both must give the same result.
    for (bool bloquear : {false, true}) {
      EXPECT_EQ(o::ler_snapshot_perfis(*cur, "_b1", "Q1.2025", bloquear), c.expected)
          << c.name << (bloquear ? " (locked)" : "");
      // Ends the read's transaction, so that a row lock does not last into the DELETE of the next
      // case.
      conn->rollback();
    }
  }
}

TEST_F(OrvalisControle, SnapshotUndecodableStateTextIsEmptyWhenReadFreelyAndAFailureWhenLocked) {
  // The column holds a valid JSON string whose content is JSON cut short, so PostgreSQL accepts it
  // and the trouble appears only when the text is decoded.
  store_snapshot("to_jsonb('{\"aplicados\": '::TEXT)");
  EXPECT_EQ(o::ler_snapshot_perfis(*cur, "_b1", "Q1.2025", false), ordered_json::object());
  // The caller's transaction is still usable after either read.
  cur->execute("SELECT 1 AS um");
  EXPECT_EQ((*cur->fetchone())["um"], 1);
  // The locked read must throw where the free one gave an empty map. The query that follows still
  // works, whereas a failed SQL statement would have left the transaction refusing further
  // commands until a rollback.
  EXPECT_ANY_THROW(o::ler_snapshot_perfis(*cur, "_b1", "Q1.2025", true));
  cur->execute("SELECT 2 AS dois");
  EXPECT_EQ((*cur->fetchone())["dois"], 2);
  conn->rollback();
}
