/*
 * Checks the count and last position worked out from a page's order_by values.
 */
#include "indicators/emulti/queries.hpp"

#include <gtest/gtest.h>

#include "indicators/emulti/catalogue.hpp"

namespace o = quorvel::indicators;

TEST(EmultiQueries, PageProgress) {
  quorvel::db::Rows rows = {{{"order_by", o::EMULTI_M1_AI_OFFSET + 5}}, {{"order_by", o::EMULTI_M1_AI_OFFSET + 5}},
                            {{"order_by", o::EMULTI_M1_AI_OFFSET + 9}}, {{"order_by", "x"}}};
  using Progress = std::pair<std::int64_t, std::int64_t>;
  // The repeated offset + 5 counts once and "x" is skipped, which leaves 2; an empty page keeps
  // the given position, 3.
  EXPECT_EQ(o::page_progress_from_ordered_rows(rows, 3), Progress(2, o::EMULTI_M1_AI_OFFSET + 9));
  EXPECT_EQ(o::page_progress_from_ordered_rows({}, 3), Progress(0, 3));
}
