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
// the paging they give.
TEST(IntegralPaging, KeysReadAsBoundedWholeNumbers) {
  struct Case {
    ordered_json request;
    std::int64_t draw, start, length;
  };
  const std::vector<Case> cases = {
      {ordered_json::object(), 0, 0, 25},
      {{{"draw", "3"}, {"start", ""}, {"length", nullptr}}, 3, 0, 25},
      {{{"start", -10}, {"length", 0}}, 0, 0, 25},
      {{{"length", -1}}, 0, 0, 25},
      {{{"length", 1000}}, 0, 0, 500},
      {{{"length", " 40 "}}, 0, 0, 40},
      // Past the 64-bit range, as a text of digits or as a JSON number.
      {{{"length", "99999999999999999999"}}, 0, 0, 500},
      {{{"length", ordered_json::parse("99999999999999999999")}}, 0, 0, 500},
      {{{"length", "-99999999999999999999"}}, 0, 0, 25},
      {{{"draw", "99999999999999999999"}, {"start", "99999999999999999999"}}, TOP, TOP, 25},
      {{{"start", "-99999999999999999999"}}, 0, 0, 25},
  };
  for (const auto& c : cases) {
    const o::IntegralPaging p = o::integral_paging(c.request);
    EXPECT_EQ(p.draw, c.draw) << c.request.dump();
    EXPECT_EQ(p.start, c.start) << c.request.dump();
    EXPECT_EQ(p.length, c.length) << c.request.dump();
  }
  for (const ordered_json& bad : {ordered_json("25 linhas"), ordered_json("2.5"), ordered_json::array()})
    EXPECT_THROW(o::integral_paging({{"length", bad}}), o::NominalParamError) << bad.dump();
}

}  // namespace
