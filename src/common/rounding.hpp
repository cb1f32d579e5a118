// Rounding of figures for display and for stored results.
#pragma once

namespace quorvel::common {

// `value` rounded to `digits` decimals by its exact binary value, exact
// halves to the even digit (0.125 → 0.12; 2.675, stored just below its
// half, → 2.67).
double round_half_even(double value, int digits);

}  // namespace quorvel::common
