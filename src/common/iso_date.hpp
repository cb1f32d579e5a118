// ISO 8601 calendar dates read from text.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quorvel::common {

// The date the whole text writes in one of the ISO 8601 date forms: the
// extended YYYY-MM-DD, the basic YYYYMMDD, and the week dates YYYY-Www-D,
// YYYYWwwD, YYYY-Www and YYYYWww (Monday when the weekday is left out). The
// year runs from 1 to 9999; an impossible day, week or weekday, or any other
// text gives none.
std::optional<std::chrono::year_month_day> read_iso_date(std::string_view text);

}  // namespace quorvel::common
