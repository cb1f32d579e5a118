#include "indicators/integral/reading.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "indicators/nominal/list.hpp"

using nlohmann::ordered_json;
namespace o = quorvel::indicators;

namespace {

constexpr std::int64_t TOP = std::numeric_limits<std::int64_t>::max();

// The page keys as a request sends them (as JSON values of any type) and
// the paging they give; the draw counter kept whole, as its digits.
TEST(IntegralPaging, KeysReadAsBoundedWholeNumbers) {
  struct Case {
    ordered_json request;
    std::string draw;
    std::int64_t start, length;
  };
  const std::vector<Case> cases = {
      {ordered_json::object(), "0", 0, 25},
      {{{"draw", "3"}, {"start", ""}, {"length", nullptr}}, "3", 0, 25},
      {{{"draw", " +0042 "}, {"start", -10}, {"length", 0}}, "42", 0, 25},
      {{{"draw", "-0"}, {"length", -1}}, "0", 0, 25},
      {{{"draw", 2.9}, {"length", 1000}}, "2", 0, 500},
      {{{"draw", true}, {"length", " 40 "}}, "1", 0, 40},
      // Past the 64-bit range, as a text of digits or as a JSON number.
      {{{"length", "99999999999999999999"}}, "0", 0, 500},
      {{{"length", ordered_json::parse("99999999999999999999")}}, "0", 0, 500},
      {{{"length", "-99999999999999999999"}}, "0", 0, 25},
      {{{"draw", "99999999999999999999"}, {"start", "99999999999999999999"}}, "99999999999999999999", TOP, 25},
      {{{"draw", "-000123456789012345678901234567890"}}, "-123456789012345678901234567890", 0, 25},
      {{{"draw", ordered_json::parse("18446744073709551615")}}, "18446744073709551615", 0, 25},
      // The parser holds this one as the double 1e20.
      {{{"draw", ordered_json::parse("99999999999999999999")}}, "100000000000000000000", 0, 25},
      {{{"start", "-99999999999999999999"}}, "0", 0, 25},
  };
  for (const auto& c : cases) {
    const o::IntegralPaging p = o::integral_paging(c.request);
    EXPECT_EQ(p.draw, c.draw) << c.request.dump();
    EXPECT_EQ(p.start, c.start) << c.request.dump();
    EXPECT_EQ(p.length, c.length) << c.request.dump();
  }
  for (const ordered_json& bad : {ordered_json("25 linhas"), ordered_json("2.5"), ordered_json::array()}) {
    EXPECT_THROW(o::integral_paging({{"length", bad}}), o::NominalParamError) << bad.dump();
    EXPECT_THROW(o::integral_paging({{"draw", bad}}), o::NominalParamError) << bad.dump();
  }
}

// The answer's text carries the draw counter's digits whatever their size.
TEST(IntegralPaging, TheDrawGoesBackAsItsDigits) {
  const struct {
    std::string digits;
    std::string body;
  } cases[] = {
      {"3", R"({"draw":3,"recordsTotal":0})"},
      {"-9223372036854775808", R"({"draw":-9223372036854775808,"recordsTotal":0})"},
      {"18446744073709551615", R"({"draw":18446744073709551615,"recordsTotal":0})"},
      {"123456789012345678901234567890", R"({"draw":123456789012345678901234567890,"recordsTotal":0})"},
      {"-123456789012345678901234567890", R"({"draw":-123456789012345678901234567890,"recordsTotal":0})"},
  };
  for (const auto& c : cases) {
    const ordered_json answer = {{"draw", o::integral_draw_value(c.digits)}, {"recordsTotal", 0}};
    EXPECT_EQ(o::integral_draw_as_read(answer.dump(), c.digits), c.body);
  }
  EXPECT_TRUE(o::integral_draw_value("3").is_number_integer());
  EXPECT_TRUE(o::integral_draw_value("18446744073709551615").is_number_unsigned());
}

}  // namespace
