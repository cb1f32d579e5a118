// Digits of a value and the stored forms of a Brazilian phone number.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::routing {

// The digit characters of a value's text form, in order and unchanged (any
// character whose Unicode numeric type is decimal or digit: ASCII digits,
// other scripts' decimal digits, superscripts). Null, false, 0, "" and empty
// collections give "".
std::string _scope_digits(const nlohmann::ordered_json& value);

// `text` with every such digit character (of any script, superscripts
// included) written as its ASCII digit; everything else unchanged.
std::string _ascii_digits(std::string_view text);

// The stored form of a phone number's digits: a national number (10 or 11
// digits, area code 55 included) gets the country code 55 in front; other
// digits beginning with 55 already carry it; the rest get it. "" for "".
std::string _phone_with_country_code(const std::string& digits);

// The forms under which a phone number may be stored: its digits, its stored
// form (_phone_with_country_code) and, for a national part of 10 digits, the mobile
// form with the ninth digit put in (of 11 digits beginning "9" after the area
// code, the form with it taken out). Distinct, never empty texts; the digits
// themselves first. No digits give an empty list.
std::vector<std::string> _phone_candidates(const nlohmann::ordered_json& value);

}  // namespace quorvel::routing
