/*
 * Runs como_data over JSON values and compares the day it returns, written back by iso_date, with
 * the expected ISO text. Null and empty text must give no date, while malformed or impossible
 * dates must throw InvalidValue.
 */
#include "indicators/integral/good_practices.hpp"

#include <gtest/gtest.h>

#include "common/user_error.hpp"

using namespace quorvel::indicators;
using nlohmann::ordered_json;

// A week without a weekday reads as its Monday: 2025-W10 gives 3 March, and 2025-W10-5 adds four
// days, giving 7 March.
TEST(IntegralDates, ComoDataReadsEveryIsoDateFormFromTheFirstTenCharacters) {
  const struct {
    ordered_json value;
    const char* iso;  // null: no date
  } read[] = {
      {"2024-05-17", "2024-05-17"},
      {"2024-05-17T08:30:00", "2024-05-17"},
      {"2024-05-17 08:30", "2024-05-17"},
      {"20240517", "2024-05-17"},
      {"20240517 0830", "2024-05-17"},
      {20240517, "2024-05-17"},
      // Week 1 of 2025 starts on Monday 30 December 2024; week 10 on 3 March.
      {"2025-W10-5", "2025-03-07"},
      {"2025W105", "2025-03-07"},
      {"2025-W10", "2025-03-03"},
      {"2025W10", "2025-03-03"},
      {"2025-W01-1", "2024-12-30"},
      {"2025-W10-5T08:00", "2025-03-07"},
      // 2026 starts on a Thursday: it has a week 53, ending on 3 January 2027.
      {"2026-W53-7", "2027-01-03"},
      {nullptr, nullptr},
      {"", nullptr},
  };
  for (const auto& c : read) {
    const auto day = como_data(c.value);
    if (!c.iso) {
      EXPECT_FALSE(day) << c.value.dump();
      continue;
    }
    // Stops the test here on an empty result, since the next line dereferences it.
    ASSERT_TRUE(day) << c.value.dump();
    EXPECT_EQ(iso_date(*day), c.iso) << c.value.dump();
  }
  // 2025 is not a leap year and has only 52 ISO weeks; 2025W10-5 mixes the compact and dashed
  // forms. A lone space throws, unlike empty text.
  for (const char* bad : {"17/05/2024", "2025-02-29", "20251301", "2025-W53-1", "2025-W10-8", "2025-W00-1",
                          "2025W10-5", "0000-01-01", " "}) {
    EXPECT_THROW(como_data(bad), quorvel::common::InvalidValue) << bad;
  }
}
