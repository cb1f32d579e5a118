// Rounding and writing of funding amounts.
#include "funding/money.hpp"
#include "funding/projection.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace fin = quorvel::funding;
using Json = nlohmann::ordered_json;

namespace {

// Pins how funding amounts are rounded, written as reais and read from JSON values. Rounding works
// on the double as stored, so 2.675 goes down to 2.67 while an exact half such as 0.125 goes to
// the even cent. The writing tests build on the same rounding and turn whatever is not a readable
// number into R$ 0,00, whereas finance_number reports such input as no value. The last test
// compares round_places with a printf reference over fixed values and a repeatable sweep.
TEST(FundingMoney, RoundsTheExactStoredDoubleWithHalvesToEven) {
  const double up = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> casos[] = {
      {2755.125, "2755.12"},  // an exact binary half: to the even cent
      {0.125, "0.12"},
      {0.375, "0.38"},
      {1.125, "1.12"},
      {0.005, "0.01"},   // stored just above the half
      {0.025, "0.03"},   // stored just above the half
      {2.675, "2.67"},   // stored just below the half
      {1.005, "1.00"},   // stored just below the half
      {0.015, "0.01"},   // stored just below the half
      {std::nextafter(2755.125, up), "2755.13"},
      {std::nextafter(2755.125, 0.0), "2755.12"},
      {-2755.125, "-2755.12"},
      {-0.005, "-0.01"},
      {-0.001, "0.00"},  // never "-0.00"
      {-0.0, "0.00"},
      {1234.5, "1234.50"},
      {1e15 + 0.25, "1000000000000000.25"},
  };
  for (const auto& [amount, text] : casos) {
    SCOPED_TRACE(amount);
    EXPECT_EQ(fin::money_round_text(amount), std::optional<std::string>(text));
  }
  EXPECT_EQ(fin::money_round(2755.125), 2755.12);
  EXPECT_EQ(fin::money_round(-0.004), 0.0);
  // The sign is checked apart because -0.0 == 0.0 holds, so the comparison above would also pass
  // for a negative zero.
  EXPECT_FALSE(std::signbit(fin::money_round(-0.004)));
  // Amounts that are not finite have no text at all, unlike in finance_money, where the texts inf
  // and nan are written as zero.
  EXPECT_FALSE(fin::money_round_text(std::nan("")));
  EXPECT_FALSE(fin::money_round_text(up));
}

// Rounding comes before grouping: 999.999 becomes 1000.00 and only then gains its point, giving R$
// 1.000,00. Text is read with a decimal point only, so "1234.56" counts but the already formatted
// "1.234,56" gives zero.
TEST(FundingMoney, WritesReaisWithPointThousandsAndCommaCents) {
  const std::pair<Json, const char*> casos[] = {
      {1234.5, "R$ 1.234,50"},
      {1000000, "R$ 1.000.000,00"},
      {-1234.5, "R$ -1.234,50"},
      {999.999, "R$ 1.000,00"},
      {100, "R$ 100,00"},
      {-0.001, "R$ 0,00"},
      {0, "R$ 0,00"},
      {nullptr, "R$ 0,00"},
      {"", "R$ 0,00"},
      {false, "R$ 0,00"},
      {"palavra", "R$ 0,00"},
      {"1.234,56", "R$ 0,00"},
      {"1234.56", "R$ 1.234,56"},
      {" 1234.56 ", "R$ 1.234,56"},
      {"1_234.56", "R$ 0,00"},
      {"inf", "R$ 0,00"},
      {"nan", "R$ 0,00"},
      {Json::array({1}), "R$ 0,00"},
      {2755.125, "R$ 2.755,12"},
      {0.125, "R$ 0,12"},
      {0.375, "R$ 0,38"},
      {0.005, "R$ 0,01"},
      {2.675, "R$ 2,67"},
  };
  for (const auto& [value, text] : casos) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(fin::finance_money(value), text);
  }
}

// An empty optional means no number was read. Exponents, a bare leading or trailing point and the
// boolean true are accepted, while digit separators, hexadecimal, a decimal comma and inner blanks
// are not.
TEST(FundingMoney, ReadsOnlyPlainFiniteDecimals) {
  const std::pair<Json, std::optional<double>> casos[] = {
      {" 12.5 ", 12.5}, {"-.5", -0.5}, {"5.", 5.0},   {"1e3", 1000.0},     {true, 1.0},
      {7, 7.0},         {"", {}},      {".", {}},     {"1_000", {}},       {"0x10", {}},
      {"inf", {}},      {"NaN", {}},   {"1,5", {}},   {"12 5", {}},        {"1e", {}},
      {nullptr, {}},    {Json::object(), {}},
  };
  for (const auto& [value, number] : casos) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(fin::finance_number(value), number);
  }
  EXPECT_FALSE(fin::finance_number(std::numeric_limits<double>::infinity()));
}

// The projection's rounding gives what printing the value with printf and
// reading the text back gives, for whole numbers, exact binary halves, values
// just beside them, large and non-finite values and a sweep of others.
TEST(FundingMoney, PlacesRoundingMatchesPrintfReadBack) {
  const auto by_printf = [](double v, int places) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", places, v);
    const double out = std::strtod(buf, nullptr);
    // The comparison is also true for -0.0, so a small negative such as -0.004 at two places ends
    // as plain zero here, as the rounding under test must give it.
    return out == 0.0 ? 0.0 : out;
  };
  // Plain equality is not enough: NaN never equals itself, and the two zeros compare equal
  // although their signs differ.
  const auto same = [](double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
  };
  std::vector<double> values = {0.0,    -0.0,         5.0,     -5.0,     2755.125, 0.125,     0.375,   2.675,
                                1.005,  -2.5,         2.5,     0.5,      -0.004,   0.0049999, 1e14,    123456789.125,
                                1e15,   4.5e15,       1e16,    1e300,    -1e300,   5e-324,    1e-7,    0.3333333333,
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::nan("")};
  std::uint64_t x = 88172645463325252ULL;  // a fixed sweep, the same on every run
  for (int i = 0; i < 20000; ++i) {
    // These xor and shift steps form a xorshift generator. Its state must start non-zero, since
    // zero would stay zero for ever.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder is below 100000000, so the value runs from 0 to 99999.999 in steps of a
    // thousandth.
    const double mantissa = static_cast<double>(x % 100000000ULL) / 1000.0;
    // Odd rounds give negative values, and every seventh round is scaled up a thousandfold.
    values.push_back((i % 2 ? -1 : 1) * mantissa * (i % 7 == 0 ? 1000.0 : 1.0));
    // Rounding to the nearest eighth gives a value a double holds exactly, and nextafter then
    // moves one step towards zero. From 0.13 this gives 0.125 and then the double just below it,
    // which tests the near side of a half at two places.
    values.push_back(std::nextafter(std::round(mantissa * 8) / 8, 0.0));
  }
  for (const double v : values)
    for (int places = 0; places <= 4; ++places)
      EXPECT_TRUE(same(fin::round_places(v, places), by_printf(v, places))) << v << " to " << places;
}

}  // namespace
