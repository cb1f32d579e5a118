// Dashboard summary cache: scope keys, hit and miss by signature, upsert
// rules, row counts and the schema gate pattern.
#include <gtest/gtest.h>

#include <thread>

#include "db/summary_cache.hpp"
#include "db/db.hpp"
#include "support/own_db.hpp"

namespace cache = quorvel::db;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;
using quorvel::testing::OwnDatabase;
using quorvel::testing::StatementLog;

namespace {

TEST(DashboardCacheScope, KeysDependOnTheSetOfCodesOnly) {
  // Null, an empty array and an array holding only blank or falsy items all mean no restriction
  // and share the key "all".
  for (const Json& all : {Json(), Json::array(), Json::parse(R"(["", "  ", null, 0, false])")}) {
    SCOPED_TRACE(all.dump());
    EXPECT_EQ(cache::scope_key(all), "all");
  }
  // Codes are trimmed, then deduplicated and sorted, so four entries come down to two. The clean
  // list further down must therefore give the very same key.
  const Json messy = Json::parse(R"([" 0002", "0001 ", "0001", "0002"])");
  EXPECT_EQ(cache::normalized_scope(messy), (std::vector<std::string>{"0001", "0002"}));
  const std::string key = cache::scope_key(messy);
  // SHA-256 of the text ["0001","0002"]
  EXPECT_EQ(key, "teams:0367e981a82ee68cef033b82da0a642209483467eb6723888641daa7e0120796");
  // The prefix "teams:" takes 6 characters and the SHA-256 in hex takes 64.
  EXPECT_EQ(key.size(), 70u);
  EXPECT_EQ(cache::scope_key(Json::parse(R"(["0001", "0002"])")), key);
  // Non-ASCII codes are hashed as written, sorted by code point.
  EXPECT_EQ(cache::scope_key(Json::parse(R"(["ção", "São"])")),
            "teams:233cafaeff1aa2a69088ec0cbda37ee1493e02510129659458cdbe11057700aa");
  // Items that are not strings become text before sorting, so the order is by character: "1.5"
  // comes before "12" because the point sorts before the digit 2, and "True" follows the digits.
  EXPECT_EQ(cache::normalized_scope(Json::parse(R"([12, 1.5, true])")), (std::vector<std::string>{"1.5", "12", "True"}));
}

TEST(DashboardCacheSignature, AddsTheFormatAndComparesByValue) {
  // The caller's own cache_format of 99 must lose to the cache's 1, or a caller could make rows of
  // another format match.
  const Json caller = Json::parse(R"({"last_id": 7, "cache_format": 99})");
  const Json sig = cache::signature_payload(caller);
  EXPECT_EQ(sig.dump(), R"({"last_id":7,"cache_format":1})");
  EXPECT_EQ(caller["cache_format"], 99);  // the caller's map is left alone
  EXPECT_EQ(cache::signature_payload().dump(), R"({"cache_format":1})");

  EXPECT_FALSE(cache::matches(std::nullopt, Json::object()));
  // A row without a signature is a miss even when the caller expects nothing in particular,
  // because the expected side still carries cache_format.
  EXPECT_FALSE(cache::matches(Json::object(), Json::object()));
  // Stored key order and number spelling do not matter.
  Json row = {{"signature", Json::parse(R"({"cache_format": 1.0, "last_id": 7})")}};
  // The caller gives only last_id; cache_format is added to the expected side before the
  // comparison, and 1.0 equals 1.
  EXPECT_TRUE(cache::matches(row, Json{{"last_id", 7}}));
  EXPECT_FALSE(cache::matches(row, Json{{"last_id", 8}}));
  Json as_text = {{"signature", R"({"cache_format":1,"last_id":7})"}};
  EXPECT_TRUE(cache::matches(as_text, Json{{"last_id", 7}}));
  // Text that does not parse counts as a miss instead of throwing, and decoded hands back its
  // second argument.
  Json broken = {{"signature", "{not json"}, {"payload", "{not json"}};
  EXPECT_FALSE(cache::matches(broken, Json::object()));
  EXPECT_EQ(cache::decoded(broken["payload"], Json{{"d", 1}}), (Json{{"d", 1}}));
  EXPECT_EQ(cache::decoded(nullptr, Json::array()), Json::array());
  EXPECT_EQ(cache::decoded(Json{{"a", 1}}, nullptr), (Json{{"a", 1}}));
}

class DashboardCache : public ::testing::Test {
protected:
  OwnDatabase own;
  void SetUp() override {
    own.set_schema_version();
    // The table is created only inside a migration scope. This one ends with SetUp, so the test
    // bodies run outside any migration.
    db::SchemaMigrationScope migration;
    cache::ensure_summary_cache_schema();
  }
  // Reads the table directly to see created_at and the stored JSON text. It filters by scope key
  // alone and dereferences the result unchecked, so the test must have stored exactly one row
  // under that key.
  Json stored_row(const std::string& scope_key) {
    return *db::fetch_one(
        "SELECT source_rows, created_at, updated_at, payload::text AS payload_text, signature::text AS sig_text, "
        "(SELECT count(*) FROM public.quorvel_dashboard_summary_cache) AS total "
        "FROM public.quorvel_dashboard_summary_cache WHERE scope_key = $1",
        {scope_key});
  }
};

TEST_F(DashboardCache, HitAndMissBySignature) {
  const Json teams = Json::parse(R"(["0002", "0001"])");
  EXPECT_EQ(cache::load("orvalis_360", "_cidade", "Q1.2025", "c1", teams), std::nullopt);

  const Json payload = Json::parse(R"({"titulo": "Visão", "valores": [1, 2.5, null]})");
  cache::store("orvalis_360", "_cidade", "Q1.2025", "c1", teams, payload, Json{{"last_id", 7}}, 12);

  // Another order and a repeated code still normalize to the scope that was stored.
  auto row = cache::load("orvalis_360", "_cidade", "Q1.2025", "c1", Json::parse(R"(["0001", "0002", "0001"])"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size(), 4u);
  // Equality of ordered_json objects minds key order, so "titulo" must come back before "valores".
  EXPECT_EQ((*row)["payload"], payload);
  EXPECT_EQ((*row)["source_rows"], 12);
  EXPECT_TRUE((*row)["updated_at"].is_string());
  EXPECT_TRUE(cache::matches(row, Json{{"last_id", 7}}));
  EXPECT_FALSE(cache::matches(row, Json{{"last_id", 8}}));

  // Each scope, report and area is its own row.
  EXPECT_EQ(cache::load("orvalis_360", "_cidade", "Q1.2025", "c1", nullptr), std::nullopt);
  EXPECT_EQ(cache::load("orvalis_360", "_cidade", "Q1.2025", "c2", teams), std::nullopt);
  EXPECT_EQ(cache::load("tarnel_360", "_cidade", "Q1.2025", "c1", teams), std::nullopt);
}

TEST_F(DashboardCache, ASecondStoreReplacesTheRowAndKeepsItsCreationTime) {
  cache::store("pbf_saude", "_b", "202501", "dashboard", nullptr, Json{{"v", 1}}, Json::object());
  const Json first = stored_row("all");
  // Keeps the two stores apart in time so that updated_at can be seen to change.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // An empty array and the null of the first store both give the key "all", so this updates that
  // row instead of adding one.
  cache::store("pbf_saude", "_b", "202501", "dashboard", Json::array(), Json{{"v", 2}}, Json{{"x", "ç"}}, 3);
  const Json second = stored_row("all");
  EXPECT_EQ(second["total"], 1);
  EXPECT_EQ(second["created_at"], first["created_at"]);
  EXPECT_NE(second["updated_at"], first["updated_at"]);
  EXPECT_EQ(second["payload_text"], R"({"v": 2})");
  EXPECT_EQ(second["sig_text"], R"({"x": "ç", "cache_format": 1})");
}

TEST_F(DashboardCache, RowCountsAreWholeAndNeverNegative) {
  struct Case {
    Json given;
    long long stored;
  };
  // Fractions are cut toward zero and negatives become 0: 12.7 gives 12 and -0.5 gives 0. Each
  // case overwrites the same row, and the last one leaves 1 in it.
  for (const Case& c : std::vector<Case>{{nullptr, 0}, {0, 0}, {-5, 0}, {12.7, 12}, {-0.5, 0}, {"42", 42}, {true, 1}}) {
    SCOPED_TRACE(c.given.dump());
    cache::store("a", "b", "p", "r", nullptr, Json::object(), Json::object(), c.given);
    EXPECT_EQ(stored_row("all")["source_rows"], c.stored);
  }
  // Started after the loop, so the log holds no INSERT from the accepted counts.
  StatementLog log;
  EXPECT_THROW(cache::store("a", "b", "p", "r", nullptr, Json::object(), Json::object(), "12.7"),
               std::invalid_argument);
  EXPECT_THROW(cache::store("a", "b", "p", "r", nullptr, Json::object(), Json::object(), Json::array({1})),
               std::invalid_argument);
  for (const auto& s : log.take()) EXPECT_EQ(s.find("INSERT"), std::string::npos) << s;
  // Still the 1 left by the last accepted case: a refused count leaves the row untouched.
  EXPECT_EQ(stored_row("all")["source_rows"], 1);
}

TEST_F(DashboardCache, WithCursorFormsRunOnTheCallersTransaction) {
  // With false the cursor's work is not committed. The load inside sees the row because it shares
  // the transaction.
  db::cursor(false, [](db::Cursor& cur) {
    cache::store_with_cursor(cur, "a", "b", "p", "r", nullptr, Json{{"k", 1}}, Json::object());
    EXPECT_TRUE(cache::load_with_cursor(cur, "a", "b", "p", "r", nullptr));
  });
  EXPECT_EQ(cache::load("a", "b", "p", "r", nullptr), std::nullopt);  // not committed
}

TEST(DashboardCacheSchema, OutsideAMigrationOnlyTheVersionIsChecked) {
  OwnDatabase own;
  EXPECT_THROW(cache::ensure_summary_cache_schema(), std::runtime_error);  // no version table yet
  own.set_schema_version();
  StatementLog log;
  cache::ensure_summary_cache_schema();
  for (const auto& s : log.take()) EXPECT_EQ(s.find("CREATE"), std::string::npos) << s;
  EXPECT_FALSE(db::table_exists("quorvel_dashboard_summary_cache"));
  {
    // The braces end the migration before the load below, which has to meet the version check.
    db::SchemaMigrationScope migration;
    cache::ensure_summary_cache_schema();
    cache::ensure_summary_cache_schema();  // safe to run again
  }
  EXPECT_TRUE(db::table_exists("quorvel_dashboard_summary_cache"));
  EXPECT_TRUE(db::table_exists("idx_quorvel_dashboard_summary_cache_lookup"));
  // Loads and stores refuse an outdated schema before any query.
  own.exec("DELETE FROM quorvel_schema_migrations");
  // The version accepted earlier may be remembered, so it is forgotten here for the deletion to be
  // noticed.
  db::reset_schema_version_cache();
  EXPECT_THROW(cache::load("a", "b", "p", "r", nullptr), std::runtime_error);
}

}  // namespace
