// The benchmarks' municipalities end on the last day of the last whole
// quadrimestre, so a benchmark measures the same history every day until
// the next quadrimestre ends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench_support.hpp"

namespace {

TEST(BenchmarkEndDate, IsTheEndOfTheLastWholeQuadrimestre) {
  struct Case {
    std::string today, last_day, quadrimestre, first_day;
  };
  const std::vector<Case> cases = {
      {"2027-01-01", "2026-12-31", "Q3.2026", "2026-09-01"},
      {"2027-01-02", "2026-12-31", "Q3.2026", "2026-09-01"},
      {"2027-04-30", "2026-12-31", "Q3.2026", "2026-09-01"},
      {"2027-05-01", "2027-04-30", "Q1.2027", "2027-01-01"},
      {"2027-08-31", "2027-04-30", "Q1.2027", "2027-01-01"},
      {"2027-09-01", "2027-08-31", "Q2.2027", "2027-05-01"},
      {"2026-12-31", "2026-08-31", "Q2.2026", "2026-05-01"},
  };
  for (const Case& c : cases) {
    const std::string last = bench_support::benchmark_end_date(c.today);
    EXPECT_EQ(last, c.last_day) << c.today;
    const auto quad = quorvel::testing::quadrimestre_of(last);
    EXPECT_EQ(quad.name, c.quadrimestre) << c.today;
    EXPECT_EQ(quad.start, c.first_day) << c.today;
    EXPECT_EQ(quad.end, c.last_day) << c.today;
  }
}

TEST(BenchmarkEndDate, TheLoadedPeriodsAreWholeUntilTheMunicipalityIsMade) {
  bench_support::municipality_end_date().clear();
  const std::string last = bench_support::benchmark_end_date();
  EXPECT_EQ(bench_support::quad().end, last);
  EXPECT_EQ(bench_support::whole_month().end, last);
}

}  // namespace
