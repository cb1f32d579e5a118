/*
 * Checks small value helpers of the vaccination code directly, with no database: request dates,
 * names and documents fit to show, condition codes and the coverage share. Each test stands alone
 * and shares no state with the others. Unusable input is answered here by a fallback date, an
 * empty text or a fixed label, not by an exception.
 */
#include <gtest/gtest.h>

#include "vaccination/person.hpp"
#include "vaccination/search.hpp"

namespace v = quorvel::vaccination;
using json = nlohmann::ordered_json;

TEST(VaccinationDates, RequestDatesAreReadYearFirst) {
  // No input below spells this date, so a result equal to it can only come from the fallback.
  const v::Date fallback{1999, 1, 2};
  struct Case {
    json value;
    std::optional<v::Date> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, fallback},           {"", fallback},
      {0, fallback},                 {"2024-03-15", v::Date{2024, 3, 15}},
      {"2024/03/15", v::Date{2024, 3, 15}}, {20240315, v::Date{2024, 3, 15}},
      {"20240230", fallback},        {"2024-03-15T10:20:00", v::Date{2024, 3, 15}},
      {"15/03/2024", fallback},      {"2024-02-31", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(v::_as_date(c.value, fallback), c.expected) << c.value.dump();
  EXPECT_EQ(v::_as_int_date(v::Date{2024, 3, 5}), 20240305);
  EXPECT_FALSE(v::_as_int_date(std::nullopt));
  EXPECT_EQ(v::_date_br_from_key(20240315), "15/03/2024");
  EXPECT_EQ(v::_date_br_from_key("20240315"), "15/03/2024");
  // A key is eight digits, as a number or as text; the dashed form and a day that does not exist
  // both give an empty text.
  EXPECT_EQ(v::_date_br_from_key("2024-03-15"), "");
  EXPECT_EQ(v::_date_br_from_key(20240230), "");
}

TEST(VaccinationNames, HiddenNamesAndDocuments) {
  EXPECT_EQ(v::_visible_name(std::string(32, 'a')), "Sem identificação");
  EXPECT_EQ(v::_visible_name("  0123456789ABCDEF0123456789abcdef "), "Sem identificação");
  EXPECT_EQ(v::_visible_name(std::string(31, 'a')), std::string(31, 'a'));
  // Only 32 hexadecimal characters, in either case and after trimming, count as a hidden name; one
  // "g" among them makes it a name to show.
  EXPECT_EQ(v::_visible_name(std::string(31, 'a') + "g"), std::string(31, 'a') + "g");
  EXPECT_EQ(v::_visible_name("   "), "Sem identificação");
  EXPECT_EQ(v::_visible_name(nullptr), "Sem identificação");
  EXPECT_EQ(v::_visible_name(" Maria "), "Maria");
  // 111.444.777-35: first check digit (162 * 10) mod 11 = 3, second (204 * 10) mod 11 = 5.
  EXPECT_EQ(v::_valid_name_cpf("111.444.777-35"), "11144477735");
  EXPECT_EQ(v::_valid_name_cpf("111.444.777-36"), "");
  // Its check digits do hold (540 mod 11 = 1, 650 mod 11 = 1), so repeated digits need a refusal
  // of their own.
  EXPECT_EQ(v::_valid_name_cpf("11111111111"), "");
  EXPECT_EQ(v::_name_document("111.444.777-3a", 11), "");
  EXPECT_EQ(v::_name_document("111444777350", 11), "");
  // 700000000000005: 7 * 15 + 5 * 1 = 110, divisible by 11.
  EXPECT_EQ(v::_valid_name_cns("700000000000005"), "700000000000005");
  // 3 * 15 + 5 * 1 = 50, and 50 mod 11 is 6, not 0.
  EXPECT_EQ(v::_valid_name_cns("300000000000005"), "");
  EXPECT_EQ(v::_visible_document("111.444.777-35", 11), "11144477735");
  EXPECT_EQ(v::_visible_document("1234", 11), "");
}

TEST(VaccinationConditions, CodesAndPrefixesAreCleaned) {
  EXPECT_EQ(v::_clean_codes("w78; t90,,k86"), (std::vector<std::string>{"W78", "T90", "K86"}));
  // Only plain text is split at separators; an array's element stays one code, merely put in upper
  // case.
  EXPECT_EQ(v::_clean_codes(json::array({"w78;t90"})), (std::vector<std::string>{"W78;T90"}));
  const auto c = v::_resolve_condicao("customizada", "", "o24.4, e11");
  EXPECT_EQ(c.key, "customizada");
  // The dot is dropped and the pattern is anchored only at its start, so E11 also takes in E119.
  EXPECT_EQ(c.cid_regex, "^(O244|E11)");
  EXPECT_EQ(v::_resolve_condicao("xyz", "W78", "").key, "nenhuma");
  quorvel::db::Params params;
  // A custom condition without codes must add neither a clause nor a parameter.
  EXPECT_EQ(v::_condicao_clause(v::_resolve_condicao("customizada", "", ""), v::Date{2024, 1, 1}, params), "");
  EXPECT_TRUE(params.empty());
}

// The coverage is the floating-point share rounded by its exact value to one
// decimal, exact halves to the even digit: 221 of 2,000 is 11.05 as written
// but a double a little above it, 423 of 2,000 a double a little below 21.15;
// a sixteenth is exact, so 1 and 3 of 16 are true halves.
TEST(VaccinationCoverage, TheShareIsRoundedToOneDecimalByItsExactValueHalvesToEven) {
  struct Case {
    long long vacinados, elegiveis;
    double cobertura;
  };
  // Nobody eligible gives 0.0 instead of a division by zero. 1999 of 2000 is 99.95 and shows as
  // 100.0, so 100.0 does not prove that everyone is vaccinated.
  const Case cases[] = {{0, 0, 0.0},         {5, 0, 0.0},          {1, 3, 33.3},        {2, 3, 66.7},
                        {221, 2000, 11.1},   {423, 2000, 21.1},    {1, 16, 6.2},        {3, 16, 18.8},
                        {5, 16, 31.2},       {1, 8, 12.5},         {2000, 2000, 100.0}, {0, 2000, 0.0},
                        {1, 2000, 0.1},      {1999, 2000, 100.0}};
  for (const Case& c : cases)
    EXPECT_EQ(v::_cobertura_pct(c.vacinados, c.elegiveis), c.cobertura) << c.vacinados << " of " << c.elegiveis;
}
