// Readers shared by the report routes of the reminder panel and the survey
// pages: a bounded integer of the request values, ISO dates and the days
// between two of them, the allowed SISREG page sizes, and probes of the own
// database's catalogue for a column.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

inline constexpr const char* ISO_DATE_FORMAT = "%Y-%m-%d";
inline constexpr long long SISREG_PAGE_SIZE_FALLBACK = 10;

// The value under `key` (absent, null, empty, false or 0: `fallback`) read
// as an integer (a number by its integer part, a text as an optionally
// signed decimal between blanks; anything else: `fallback`), then
// max(minimum, min(value, maximum)). A value past the 64-bit range takes
// the bound on its side, never the fallback.
long long _query_int(const nlohmann::ordered_json& params, const std::string& key, long long fallback,
                     long long minimum = 1, long long maximum = 500);

// Whether the value's text is a calendar date written %Y-%m-%d (four year
// digits, one or two for month and day, nothing around it). Never throws.
bool _valid_iso_date(const nlohmann::ordered_json& value);

// Whole days from `start` to `end` (negative when `end` is earlier);
// std::invalid_argument for a text that is not such a date.
long long _days_between_iso(const std::string& start, const std::string& end);

// The value as one of 10, 25, 50, 100, 250, 500; 10 for anything else.
long long _valid_sisreg_page_size(const nlohmann::ordered_json& value);

// Whether public.<table> has the column, compared exactly as stored; one
// catalogue query per call, database errors propagate.
bool _local_column_exists(const std::string& table, const std::string& column);
// The first candidate that exists, or "".
std::string _first_existing_column(const std::string& table, const std::vector<std::string>& candidates);

}  // namespace quorvel::messaging
