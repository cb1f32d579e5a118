// The benchmarks' municipalities end on the last day of the last whole
// quadrimestre, so a benchmark measures the same history every day until
// the next quadrimestre ends.
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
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

// The day the local clock reads, as YYYY-MM-DD.
std::string today_by_the_clock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::ostringstream day;
  day << std::put_time(localtime_r(&now, &local), "%Y-%m-%d");
  return day.str();
}

// The benchmarks' municipality ends on the last whole quadrimestre's end of
// the day it is made, never on the day before: by a table of days, and by
// the local clock's day (read before and after, should midnight pass).
TEST(BenchmarkEndDate, TheBenchmarksMunicipalityEndsOnTheLastWholeQuadrimestresEnd) {
  std::vector<std::string> args = {"bench", "--pessoas", "2000", "--seed", "7"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  const int argc = static_cast<int>(argv.size());
  const std::vector<std::pair<std::string, std::string>> days = {
      {"2026-05-02", "2026-04-30"}, {"2026-09-15", "2026-08-31"}, {"2027-01-01", "2026-12-31"},
      {"2027-03-10", "2026-12-31"}, {"2027-08-31", "2027-04-30"}, {"2028-12-31", "2028-08-31"},
  };
  for (const auto& [today, last] : days) {
    const auto options = bench_support::municipality_options(argc, argv.data(), today);
    EXPECT_EQ(options.end_date, last) << today;
    EXPECT_EQ(options.pessoas, 2000) << today;
    EXPECT_EQ(options.seed, 7u) << today;
    EXPECT_TRUE(options.complete) << today;
  }
  const auto defaults = bench_support::municipality_options(1, argv.data(), "2027-03-10");
  EXPECT_EQ(defaults.pessoas, 100000);
  EXPECT_EQ(defaults.seed, 1u);

  const std::string before = today_by_the_clock();
  const std::string by_the_clock = bench_support::municipality_options(argc, argv.data()).end_date;
  const std::string last = bench_support::benchmark_end_date();
  const std::string after = today_by_the_clock();
  for (const std::string& got : {by_the_clock, last}) {
    EXPECT_TRUE(got == bench_support::benchmark_end_date(before) || got == bench_support::benchmark_end_date(after))
        << got << " on " << before;
  }
}

TEST(BenchmarkEndDate, TheLoadedPeriodsAreWholeUntilTheMunicipalityIsMade) {
  bench_support::municipality_end_date().clear();
  const std::string last = bench_support::benchmark_end_date();
  EXPECT_EQ(bench_support::quad().end, last);
  EXPECT_EQ(bench_support::whole_month().end, last);
}

}  // namespace
