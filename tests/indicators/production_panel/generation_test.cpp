/*
 * Checks the helpers that turn stored production rows into front-end lines, groups and a summary,
 * and those that track a load generation. A row is fanned out over its categories, either as one
 * list line each or as groups that add up totals, and the summary then works on rows of that
 * grouped shape. The remaining tests cover the per-source progress state, the lock key and
 * generation id, and the comparison of a cached row with its control. Each test builds its own
 * input and shares no fixture, so they can run in any order.
 */
#include "indicators/production_panel/generation.hpp"

#include <gtest/gtest.h>

#include "indicators/production_panel/storage.hpp"
#include "platform/digest.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

namespace {

// Text in braces is split on commas and trimmed, and an empty item between two commas is kept.
// Text without braces is one category, even when empty, while null and numbers give none. An array
// passes through untouched, so " B" keeps its space.
TEST(ProductionPanelCategories, NormalisationOfStoredValues) {
  struct Case {
    ordered_json in, out;
  } cases[] = {
      {nullptr, ordered_json::array()},
      {"{}", ordered_json::array()},
      {"{ }", ordered_json::array()},
      {"{C1, C2}", {"C1", "C2"}},
      {"{C1,,C2}", {"C1", "", "C2"}},
      {"C1", {"C1"}},
      {"", {""}},
      {7, ordered_json::array()},
      {ordered_json::array({"A", " B"}), ordered_json::array({"A", " B"})},
  };
  for (const auto& c : cases) EXPECT_EQ(o::normalizar_categorias(c.in), c.out) << c.in.dump();
}

TEST(ProductionPanelGrouping, GroupsKeepNoCitizenFieldAndSumTotals) {
  ordered_json a = {{"quadrimestre", "Q2.2025"}, {"mes", "05"}, {"ano", "2025"}, {"categoria", {"C3PN", "C3PP"}},
                    {"total", 1}, {"nu_cns", "700"}, {"no_cidadao", "Maria"}, {"nu_cns_cidadao", "898"},
                    {"nu_cpf_cidadao", "111"}, {"dt_nascimento", "1990-03-10"}, {"dt_atend", "2025-05-12"}};
  ordered_json b = a;
  b["no_cidadao"] = "Outra";
  b["nu_cns_cidadao"] = "899";
  b["dt_atend"] = "2025-05-13";
  const ordered_json groups = o::agrupar_para_front(ordered_json::array({a, b}));
  ASSERT_EQ(groups.size(), 2u);
  for (const auto& g : groups) {
    // Each row counts in full under both of its categories: 1 + 1 gives 2 in each group, so adding
    // the groups together would count these two rows as 4.
    EXPECT_EQ(g["total"], 2);
    // The rows supply fewer fields than this, so a group also carries the ones they lack.
    EXPECT_EQ(g.size(), 18u);
    for (const char* k : {"no_cidadao", "nu_cns_cidadao", "nu_cpf_cidadao", "dt_nascimento", "dt_atend", "id"})
      EXPECT_FALSE(g.contains(k)) << k;
  }
  EXPECT_EQ(groups[0]["categoria"], "C3PN");
  EXPECT_EQ(groups[1]["categoria"], "C3PP");
}

TEST(ProductionPanelGrouping, RowTotals) {
  struct Case {
    ordered_json total;
    int counted;
  } cases[] = {{3, 3}, {"12", 12}, {"", 1}, {"-2", 1}, {" 4", 1}, {nullptr, 1}, {2.5, 1}};
  // Only a whole number or text made purely of digits is taken as the total; a sign, a leading
  // space, a fraction, empty text or null makes the row count as 1.
  for (const auto& c : cases) {
    ordered_json row = {{"categoria", {"X"}}, {"total", c.total}};
    auto g = o::agrupar_para_front(ordered_json::array({row}));
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0]["total"], c.counted) << c.total.dump();
  }
  // Null and empty text are different values; absent and null are the same.
  ordered_json nul = {{"categoria", {"X"}}, {"nu_ine", nullptr}}, empty = {{"categoria", {"X"}}, {"nu_ine", ""}},
               absent = {{"categoria", {"X"}}};
  EXPECT_EQ(o::agrupar_para_front(ordered_json::array({nul, empty})).size(), 2u);
  EXPECT_EQ(o::agrupar_para_front(ordered_json::array({nul, absent})).size(), 1u);
  EXPECT_TRUE(o::agrupar_para_front(ordered_json::array({{{"categoria", nullptr}}})).empty());
}

TEST(ProductionPanelGrouping, ListLinesOnePerCategory) {
  ordered_json row = {{"id", 10}, {"categoria", "{A,B}"}};
  auto lines = o::linhas_para_front(ordered_json::array({row}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["categoria"], "A");
  EXPECT_EQ(lines[1]["categoria"], "B");
  EXPECT_EQ(lines[1]["id"], 10);
}

TEST(ProductionPanelState, GenerationIdAndNormalisation) {
  EXPECT_EQ(o::fiscal_generation_id_from_state("x"), "");
  EXPECT_EQ(o::fiscal_generation_id_from_state({{"generation_id", "  abc "}}), "abc");
  // A blank id in one source is passed over and the next source's is used.
  EXPECT_EQ(o::fiscal_generation_id_from_state({{"FAI", {{"generation_id", ""}}}, {"FP", {{"generation_id", "g2"}}}}),
            "g2");
  // The top-level id wins even when it is stored after the sources.
  EXPECT_EQ(o::fiscal_generation_id_from_state({{"FAI", {{"generation_id", "g1"}}}, {"generation_id", "top"}}), "top");

  const ordered_json st = o::normalizar_state_360({{"generation_id", "g"}}, o::source_keys());
  ASSERT_EQ(st.size(), 7u);
  EXPECT_FALSE(st.contains("generation_id"));
  for (const auto& [k, v] : st.items()) EXPECT_EQ(v, ordered_json({{"last_id", 0}, {"done", false}, {"generation_id", "g"}}));
  struct Case {
    ordered_json last_id;
    long long expected;
  } cases[] = {{-5, 0}, {"12", 12}, {"abc", 0}, {7.9, 7}};
  // Negative or unreadable positions restart at 0, numeric text is converted, and a fraction is
  // cut, so 7.9 becomes 7.
  for (const auto& c : cases) {
    auto s = o::normalizar_state_360({{"FAI", {{"last_id", c.last_id}, {"done", "false"}}}}, {"FAI"});
    EXPECT_EQ(s["FAI"]["last_id"], c.expected) << c.last_id.dump();
    EXPECT_EQ(s["FAI"]["done"], true);
    EXPECT_FALSE(s["FAI"].contains("generation_id"));
  }
}

TEST(ProductionPanelLock, KeyIsTheSignedCrcOfTheSuffix) {
  // zlib's CRC-32 of "_mun" and of "_b" read as signed 32-bit numbers.
  EXPECT_EQ(o::fiscal_generation_lock_key("_mun"), quorvel::digest::crc32_signed("_mun"));
  // Both spellings of the suffix must give one key, or two loads of the same base would not
  // exclude each other.
  EXPECT_EQ(o::fiscal_generation_lock_key("mun"), o::fiscal_generation_lock_key("_mun"));
  // CRC-32("123456789") is 0xCBF43926, above 2^31: the key is negative.
  EXPECT_EQ(quorvel::digest::crc32_signed("_123456789"), o::fiscal_generation_lock_key("123456789"));
  // 3421780262 - 4294967296 = -873187034.
  EXPECT_EQ(quorvel::digest::crc32_signed("123456789"), static_cast<int>(0xCBF43926u - 4294967296LL));
  const std::string id = o::new_fiscal_generation_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A random (version 4) UUID written without hyphens has its version digit here.
  EXPECT_EQ(id[12], '4');
}

TEST(ProductionPanelSummary, CompactSummaryOfGroups) {
  ordered_json data = ordered_json::array(
      {{{"categoria", "C1"}, {"mes", "3"}, {"ano", "2025"}, {"total", 2}, {"nu_cbo", "abc"}},
       {{"categoria", "C1"}, {"mes", "03"}, {"ano", "2025"}, {"total", 1}, {"nu_cbo", "ABC"}},
       {{"categoria", "C2"}, {"mes", "04"}, {"ano", ""}, {"total", 5}, {"nu_cbo", "abd"}}});
  // Months "3" and "03" merge into 2025-03 with 2 + 1 = 3. The row without a year stays out of the
  // monthly figures but still counts in the facets and in the grouped rows.
  auto s = o::build_tarnel_360_compact_summary(data, {{"C1", 3}}, -5);
  EXPECT_EQ(s["monthly"], ordered_json({{"2025-03", {{"C1", 3}}}}));
  // Values differing only in case stay separate, and the order is not plain byte order, which
  // would put "ABC" first.
  EXPECT_EQ(s["facets"]["nu_cbo"], ordered_json::parse(R"([{"value":"abc","total":2},{"value":"ABC","total":1},
                                                           {"value":"abd","total":5}])"));
  EXPECT_EQ(s["facets"].size(), 14u);
  EXPECT_EQ(s["nominal_count"], 0);
  EXPECT_EQ(s["grouped_rows"], 3);
  auto odd = o::build_tarnel_360_compact_summary("texto", ordered_json::array(), 2);
  EXPECT_EQ(odd["grouped_rows"], 0);
  EXPECT_EQ(odd["totals"], ordered_json::object());
}

TEST(ProductionPanelSummary, StalenessAgainstTheControl) {
  auto row = [](const char* t) { return std::optional<ordered_json>(ordered_json{{"updated_at", t}}); };
  auto ctl = [](const char* t) { return o::Control(ordered_json{{"last_success_at", t}}); };
  EXPECT_TRUE(o::fiscal_cache_older_than_control(row("2025-06-01T10:00:00+00:00"), ctl("2025-06-01T10:00:01Z")));
  // 07:00 at -03:00 is 10:00 UTC, the same instant as the row, and a tie is not stale.
  EXPECT_FALSE(o::fiscal_cache_older_than_control(row("2025-06-01T10:00:00+00:00"), ctl("2025-06-01T07:00:00-03:00")));
  EXPECT_FALSE(o::fiscal_cache_older_than_control(row("2025-06-01T10:00:00+00:00"), ctl("ontem")));
  EXPECT_FALSE(o::fiscal_cache_older_than_control(std::nullopt, ctl("2025-06-01T10:00:01Z")));
}

}  // namespace
