// Display values of the WhatsApp console: the flag reader, Brazilian number,
// money and date texts, the outcome of a send attempt, the price and date
// readers of the filters, and the phone display. Pure functions that never
// throw: every bad input has a fixed answer.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

inline constexpr double DEFAULT_MESSAGE_PRICE = 0.035;

// True for true, the number 1 and the texts "1", "t", "true", "TRUE", "on",
// "yes" exactly as written.
bool _wpp_bool(const nlohmann::ordered_json& value);
// 1234567 -> "1.234.567"; a number is cut toward zero, a text must hold an
// integer (blanks around it allowed); anything else "0".
std::string _wpp_format_int(const nlohmann::ordered_json& value);
// "R$ 1.234,500": three decimals, "." between thousands, "," before decimals.
std::string _wpp_format_money(const nlohmann::ordered_json& value);
// "%d/%m/%Y" and "%d/%m/%Y %H:%M" in local time; "-" when empty or unreadable.
std::string _wpp_format_date(const nlohmann::ordered_json& value);
std::string _wpp_format_datetime(const nlohmann::ordered_json& value);
// "status-success"/"Sucesso" for 200..299, "status-error"/"Falha" for any
// other integer, "status-error"/"Sem status" for no integer.
std::string _wpp_status_class(const nlohmann::ordered_json& status_code);
std::string _wpp_status_label(const nlohmann::ordered_json& status_code);
// A price typed in either notation ("0,035", "R$ 1.234,5", "1.234"), never
// negative; `fallback` for an empty or unreadable value.
double _wpp_parse_money(const nlohmann::ordered_json& value, double fallback = DEFAULT_MESSAGE_PRICE);
// "YYYY-M-D" (one or two digit month and day) of a real day, as "%Y-%m-%d".
std::optional<std::string> _wpp_only_date(const nlohmann::ordered_json& value);
// "(11) 98765-4321" / "(11) 8765-4321", the country code 55 left out; other
// digit counts give the value's own text.
std::string _format_phone_br(const nlohmann::ordered_json& value);

namespace detail {
// Integer of a value by the console's rule: a number cut toward zero, a text
// holding an optionally signed integer with blanks around it; none otherwise.
std::optional<long long> console_integer(const nlohmann::ordered_json& value);
// Python-like falsiness: null, false, 0, "" and empty collections.
bool console_empty(const nlohmann::ordered_json& value);
// The value's text form: a text unchanged, a number in decimal, null as "".
std::string console_text(const nlohmann::ordered_json& value);
}  // namespace detail

}  // namespace quorvel::messaging
