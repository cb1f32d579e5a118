// Value conversions of the PBF load: integers, code lists, document numbers,
// dates and whole years, as the PEC hands them over in many shapes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::pbf {

using json = nlohmann::ordered_json;

// A calendar date without time.
struct Date {
  int y = 0, m = 0, d = 0;
  std::string iso() const;        // YYYY-MM-DD
  bool operator==(const Date&) const = default;
  auto operator<=>(const Date&) const = default;
};

// The decimal digits of a text, every script's decimal digits read as ASCII.
std::string ascii_digits(std::string_view text);

// Integer of any value; `fallback` when it cannot be read (never fails).
long long _pbf_int(const json& value, long long fallback = 0);
// Null for null, the empty or blank text and unreadable values.
std::optional<long long> _pbf_int_or_none(const json& value);
// Distinct, trimmed, non-empty texts of a list or of an array-like text.
std::vector<std::string> _pbf_text_array(const json& value);
// Document numbers of a value (digits only, ASCII, each once, in order).
std::vector<std::string> pbf_documents(const json& value);
// The first document number of a value, or none.
std::optional<std::string> _pbf_doc_scalar(const json& value);
// Date of a text in the layouts YYYY-MM-DD, YYYYMMDD or DD/MM/YYYY (first 10
// characters), of a number of eight digits, or none.
std::optional<Date> _pbf_to_date(const json& value);
// The same month and day `years` later (29 February becomes 28 February);
// throws std::out_of_range outside the years 1 to 9999.
Date _pbf_add_years(const Date& value, int years);
// Completed years from `birth` to `reference` (at least 0).
int _pbf_years_between(const Date& birth, const Date& reference);
// The server's local date.
Date today_local();
// YYYYMMDD integer read as a date (none when it is no date).
std::optional<Date> date_from_key(long long key);

}  // namespace quorvel::pbf
