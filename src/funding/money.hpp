#pragma once

// Money of the funding screens. Every amount is rounded by money_round_text
// (the exact stored double to two decimals, an exact half to the even cent)
// and travels to PostgreSQL as that text; finance_money writes it for people.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

// A number as the funding rules read it: a JSON number, a boolean (0 or 1)
// or a text written with a point as decimal separator, surrounding spaces
// ignored. Nothing for anything else, for texts with underscores, hex or a
// decimal comma, and for values that are not finite.
std::optional<double> finance_number(const Json& value);

// Two-decimal plain text of an amount ("1234.50", "-0.13"); a zero never
// carries a minus sign. Non-finite amounts give nothing.
std::optional<std::string> money_round_text(double amount);

// The amount rounded to the cent (the double nearest to money_round_text).
double money_round(double amount);

// "R$ 1.234,50": thousands separated by points, a comma before the cents.
// Nothing, an empty or unreadable value and non-finite numbers give "R$ 0,00".
std::string finance_money(const Json& value);

}  // namespace quorvel::funding
