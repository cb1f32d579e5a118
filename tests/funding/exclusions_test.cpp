// Teams taken out of the funding calculation.
#include "funding/exclusions.hpp"

#include <gtest/gtest.h>

#include "support/funding_world.hpp"

namespace fin = quorvel::funding;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

// Exercises the per-team exclusion flag, from setting and clearing it to refusing bad requests and
// reading the list back from the settings table or from a snapshot. Each flag is a settings row
// whose key joins a prefix, the client and the team, with the value 1 meaning excluded. The
// database tests share one client, cidade, and go through two helpers: one turns a refusal into
// its text, the other reads a row's time stamp to show whether it was written again.
class FundingExclusions : public quorvel::testing::FundingDb {
protected:
  void SetUp() override {
    FundingDb::SetUp();
    cliente("cidade");
  }
  // Gives the refusal's message, or an empty text when the call was accepted. Only
  // std::invalid_argument is caught, so a database error or other exception still fails the test
  // instead of passing for a refusal.
  static std::string refusal(const Json& base, const Json& ine, bool excluded, const std::optional<Json>& allowed) {
    try {
      fin::finance_set_calculation_excluded(base, ine, excluded, allowed);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  }
  // The row must exist when this is called, because the fetched result is used without a check.
  static std::string updated(const std::string& key) {
    return db::fetch_one("SELECT updated_at::text AS u FROM public.quorvel_cargas_config WHERE config_key = $1", {key})
        ->at("u");
  }
};

TEST_F(FundingExclusions, SetsAndClearsTheFlagReportingOnlyRealChanges) {
  // The underscore before the base and the blanks around the team code are dropped before the key
  // is built, so the later calls with plain values meet the same row.
  EXPECT_EQ(fin::finance_set_calculation_excluded("_cidade", " 0001234567 ", true),
            (Json{{"ine", "0001234567"}, {"financing_excluded", true}, {"finance_refresh", true}}));
  const std::string key = "financiamento_nao_calcular:cidade:0001234567";
  const std::string first = updated(key);
  EXPECT_EQ(fin::finance_set_calculation_excluded("cidade", "0001234567", true)["finance_refresh"], false);
  // An unchanged time stamp proves that repeating the request left the row alone, which the
  // finance_refresh answer by itself would not show.
  EXPECT_EQ(updated(key), first);
  EXPECT_EQ(fin::finance_excluded_ines("_cidade"), (std::vector<std::string>{"0001234567"}));

  EXPECT_EQ(fin::finance_set_calculation_excluded("cidade", "0001234567", false)["finance_refresh"], true);
  EXPECT_EQ(fin::finance_set_calculation_excluded("cidade", "0001234567", false),
            (Json{{"ine", "0001234567"}, {"financing_excluded", false}, {"finance_refresh", false}}));
  EXPECT_TRUE(fin::finance_excluded_ines("cidade").empty());

  // A stored value other than "1" is set anew.
  own->exec("INSERT INTO public.quorvel_cargas_config (config_key, config_value) VALUES ('" + key + "', '0')");
  EXPECT_EQ(fin::finance_set_calculation_excluded("cidade", "0001234567", true)["finance_refresh"], true);
}

// No restriction (std::nullopt) lets every team through, while an empty list lets none through.
// The accepted cases write real flags for 0012, 12 and 77, and the list read at the end of the
// test counts on them.
TEST_F(FundingExclusions, RefusesBadTeamsTeamsOutsideTheRestrictionAndUnknownClients) {
  const struct {
    Json base, ine;
    bool excluded;
    std::optional<Json> allowed;
    std::string message;
  } casos[] = {
      {"cidade", "", true, std::nullopt, "Base ou INE inválido."},
      {"cidade", "12:34", true, std::nullopt, "Base ou INE inválido."},
      {"___", "1", true, std::nullopt, "Base ou INE inválido."},
      {"", "1", true, std::nullopt, "Base vazia."},
      {"cidade", "1", true, Json::array(), "Equipe fora do seu acesso."},
      {"cidade", "1", false, Json::array({"2", " 3"}), "Equipe fora do seu acesso."},
      {"outra", "1", true, std::nullopt, "Cliente não encontrado."},
      {"outra", "1", false, std::nullopt, "Cliente não encontrado."},
      {"cidade", "0012", true, Json::array({" 0012 "}), ""},
      {"cidade", "12", true, Json::array({12}), ""},
      {"ci-da-de", "77", true, std::nullopt, ""},  // the dashes are dropped: the client cidade
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.base.dump() + " " + c.ine.dump());
    EXPECT_EQ(refusal(c.base, c.ine, c.excluded, c.allowed), c.message);
  }
  // Of these four rows only 0001 may join the list: the first belongs to another client, the
  // second has a colon in its team part and the last holds 0. With the flags set by the cases
  // above, the result in text order is 0001, 0012, 12, 77.
  own->exec("INSERT INTO public.quorvel_cargas_config (config_key, config_value) VALUES"
            " ('financiamento_nao_calcular:outra:9', '1'), ('financiamento_nao_calcular:cidade:01:x', '1'),"
            " ('financiamento_nao_calcular:cidade:0001', '1'), ('financiamento_nao_calcular:cidade:05', '0')");
  EXPECT_EQ(fin::finance_excluded_ines("cidade"), (std::vector<std::string>{"0001", "0012", "12", "77"}));
  EXPECT_TRUE(fin::finance_excluded_ines("__").empty());
}

TEST(FundingSnapshotExclusions, ReadsTheListBackFromASnapshot) {
  EXPECT_TRUE(fin::_finance_snapshot_excluded_ines(Json::object()).empty());
  EXPECT_TRUE(fin::_finance_snapshot_excluded_ines(Json{{"excluded_ines", nullptr}}).empty());
  // Entries are trimmed, blanks dropped, numbers turned into text, repeats merged and the rest
  // sorted, so five entries become three.
  EXPECT_EQ(fin::_finance_snapshot_excluded_ines(Json{{"excluded_ines", {" 02", "", "01", 3, "01"}}}),
            (std::vector<std::string>{"01", "02", "3"}));
}

}  // namespace
