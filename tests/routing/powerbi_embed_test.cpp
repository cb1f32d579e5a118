// Report rows, token scopes in batches of 50 and their hash, and the
// coverage test of a cached token.
#include <gtest/gtest.h>

#include "common/http_error.hpp"
#include "common/user_error.hpp"
#include "routing/powerbi_embed.hpp"
#include "support/client_tables.hpp"
#include "support/web_fixture.hpp"

namespace rc = quorvel::routing;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

// Runs the Power BI report lookup, token scope and scope hash against a real table of 120 rows
// that the suite fills once. The tests fetch a row through row_of, pass it to the scope function
// and compare the report ids and hash that come back. Since the rows are shared, a test that adds
// one has to remove it again, or the counts expected elsewhere no longer hold. The last test also
// checks which reports a cached token covers.
class PowerbiScope : public WebDatabase {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    {
      db::SchemaMigrationScope scope;
      create_client_core_tables("cidadea");
    }
    // The rows hold the sealed form of "s", as the column does in use; the scope tests then work
    // with the plain secret in the fetched row.
    const std::string sealed = rc::seal_powerbi_client_secret("s");
    // 120 reports, ids r000 .. r119, on pages P0 .. P2 by id modulo 3.
    db::execute("INSERT INTO public.powerbi_embed_cidadea (locatario_id, client_id, client_secret, group_id, active,"
                " report_id, dataset_id, page)"
                " SELECT 't', 'c', $1, 'g', 1, 'r' || lpad(n::text, 3, '0'), 'd', 'P' || (n % 3) FROM generate_series(0, 119) n",
                {sealed});
  }

  static json row_of(const std::string& report) {
    return rc::_powerbi_report_row(admin(), "powerbi_embed_cidadea", key_of(report));
  }
  // Looks up the generated key by report id, so that no test depends on the numbers the database
  // hands out. The report must exist, because the result is read without a test for a missing row.
  static long long key_of(const std::string& report) {
    return db::fetch_one("SELECT id_embed FROM public.powerbi_embed_cidadea WHERE report_id = $1 ORDER BY id_embed LIMIT 1",
                         {report})
        ->at("id_embed")
        .get<long long>();
  }
  static json admin() { return {{"nivel_de_acesso", 1}, {"base", "admin"}}; }
  static std::vector<std::string> reports_of(const json& scope) {
    std::vector<std::string> out;
    for (const auto& r : scope) out.push_back(r["report_id"]);
    return out;
  }
};

template <class F>
int refusal_status(F&& f) {
  // Only an HttpError becomes a status. Any other exception passes through and fails the test, so
  // 0 means that the call returned normally.
  try {
    f();
  } catch (const common::HttpError& e) {
    return e.status();
  }
  return 0;
}

TEST_F(PowerbiScope, ScopesComeInBatchesOfFifty) {
  struct Case {
    int position;  // counted from 1 in the sorted ids
    std::string first, last;
    size_t size;
  };
  // The batch is the block of 50 sorted ids that holds the requested one. Position 75 is r074, in
  // the second block, r050 to r099; position 50 is still in the first; position 101 opens the
  // last, which has only 120 - 100 = 20 ids.
  for (const auto& c : std::vector<Case>{{75, "r050", "r099", 50}, {101, "r100", "r119", 20}, {50, "r000", "r049", 50}}) {
    char id[16];
    std::snprintf(id, sizeof id, "r%03d", c.position - 1);
    const auto [hash, scope] = rc::_powerbi_authorized_token_scope(admin(), "powerbi_embed_cidadea", row_of(id));
    const auto ids = reports_of(scope);
    // Stops the test on a wrong size, since front() and back() below must not be called on an
    // empty list.
    ASSERT_EQ(ids.size(), c.size) << id;
    EXPECT_EQ(ids.front(), c.first);
    EXPECT_EQ(ids.back(), c.last);
    EXPECT_EQ(hash.size(), 64u);
  }
}

TEST_F(PowerbiScope, ScopeFollowsThePagesTheUserMaySee) {
  const json row = row_of("r000");  // page P0
  const auto [admin_hash, admin_scope] = rc::_powerbi_authorized_token_scope(admin(), "powerbi_embed_cidadea", row);
  // This user may see P0 alone, which holds every third id from r000 to r117: 120 / 3 = 40
  // reports, few enough for one batch.
  const json user = {{"nivel_de_acesso", 2}, {"base", "cidadea"}, {"user_access", {{"P0", true}}}};
  const auto [user_hash, user_scope] = rc::_powerbi_authorized_token_scope(user, "powerbi_embed_cidadea", row);
  EXPECT_EQ(user_scope.size(), 40u);
  EXPECT_NE(user_hash, admin_hash);
  EXPECT_EQ(rc::_powerbi_authorized_token_scope(user, "powerbi_embed_cidadea", row).first, user_hash);

  // The hash moves with the secret, the table name and a dataset id.
  json other_secret = row;
  other_secret["client_secret"] = "s2";
  EXPECT_NE(rc::_powerbi_token_scope_hash("powerbi_embed_cidadea", other_secret, user_scope), user_hash);
  EXPECT_NE(rc::_powerbi_token_scope_hash("powerbi_embed2_cidadea", row, user_scope), user_hash);
  EXPECT_NE(rc::_powerbi_token_scope_hash("powerbi_embed_cidadea", row, user_scope, json{{"r000", "novo"}}), user_hash);
  // An empty dataset id in the overrides counts as no override, so the hash stays as it was.
  EXPECT_EQ(rc::_powerbi_token_scope_hash("powerbi_embed_cidadea", row, user_scope, json{{"r000", ""}}), user_hash);

  // A row of another page, a row whose secret differs from its trimmed form, a blank secret.
  EXPECT_EQ(refusal_status([&] { rc::_powerbi_report_row(user, "powerbi_embed_cidadea", key_of("r001")); }), 403);
  // The trailing space makes the stored secret differ from its trimmed form. The row can still be
  // fetched, and the refusal comes only when its scope is asked for.
  db::execute("INSERT INTO public.powerbi_embed_cidadea (locatario_id, client_id, client_secret, group_id, active,"
              " report_id, page) VALUES ('t', 'c', $1, 'g', 1, 'zz', 'P0')",
              {rc::seal_powerbi_client_secret("s ")});
  const json padded = row_of("zz");
  EXPECT_EQ(refusal_status([&] { rc::_powerbi_authorized_token_scope(admin(), "powerbi_embed_cidadea", padded); }), 403);
  db::execute("DELETE FROM public.powerbi_embed_cidadea WHERE report_id = 'zz'");
  json blank = row;
  blank["client_secret"] = " ";
  // A blank secret raises InvalidValue and not an HttpError, so refusal_status could not catch it.
  EXPECT_THROW(rc::_powerbi_authorized_token_scope(admin(), "powerbi_embed_cidadea", blank), common::InvalidValue);
}

TEST_F(PowerbiScope, ReportKeysAndCoverage) {
  const long long key = key_of("r007");
  const std::string k = std::to_string(key);
  for (const json& v : {json(key), json(k), json(" " + k + " ")}) {
    EXPECT_EQ(rc::_powerbi_report_row(admin(), "powerbi_embed_cidadea", v)["report_id"], "r007") << v.dump();
  }
  // The log starts after the valid lookups, which do run queries, so that it sees those of the
  // refused keys alone.
  StatementLog log;
  // A float is refused even when it is whole, as 7.0 is, and so are zero, negative keys and a
  // number too long for a 64-bit integer.
  for (const json& v : {json(7.0), json(k + ".0"), json("abc"), json(""), json(), json(0), json(-1),
                        json("99999999999999999999")}) {
    EXPECT_EQ(refusal_status([&] { rc::_powerbi_report_row(admin(), "powerbi_embed_cidadea", v); }), 403) << v.dump();
  }
  EXPECT_EQ(log.size(), 0u);  // refused before any query

  // The ids may come as an array or as JSON text that holds one. Broken text, an object, a number
  // or null covers nothing and raises no error. The id asked for is trimmed, so " r2 " matches
  // "r2".
  const std::vector<std::pair<json, bool>> cover = {
      {json::array({"r1", "r2"}), true}, {"[\"r2\"]", true}, {"{oops", false}, {json::object({{"a", 1}}), false},
      {7, false}, {nullptr, false}, {json::array({7}), false}};
  for (const auto& [ids, covers] : cover) {
    EXPECT_EQ(rc::_powerbi_token_covers(json{{"report_ids", ids}}, " r2 "), covers) << ids.dump();
  }
  // Ids are compared with their case, and a numeric 7 in the list does not match the text "7".
  EXPECT_FALSE(rc::_powerbi_token_covers(json{{"report_ids", {"r1"}}}, "R1"));
  EXPECT_FALSE(rc::_powerbi_token_covers(json{{"report_ids", {7}}}, "7"));
}

}  // namespace
}  // namespace quorvel::testing
