#include "common/rounding.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel::common {

double round_half_even(double value, int digits) {
  // glibc prints the exact binary value rounded to nearest, ties to even.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return std::strtod(buf, nullptr);
}

}  // namespace quorvel::common
