// Clock helpers for the period tests: a fixed day at 10:00 installed as the
// period rules' "now".
#pragma once

#include "settings/periods.hpp"

namespace quorvel::testing {

inline settings::DateTime day(int year, int month, int d) {
  settings::DateTime t;
  t.year = year;
  t.month = month;
  t.day = d;
  t.hour = 10;
  return t;
}

inline void fix_clock(int year, int month, int d) {
  settings::set_clock([=] { return day(year, month, d); });
}

}  // namespace quorvel::testing
