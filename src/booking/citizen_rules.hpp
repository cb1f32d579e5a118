// The small rules the citizen side of the agenda applies to what a person
// types: phone numbers and ages. CPF digits, validity, mask and pseudonym are
// the system's own (auth/person_keys.hpp); dates are read by booking::_data.
#pragma once

#include <optional>

#include "booking/basics.hpp"

namespace quorvel::booking {

// Whether the digits of the value form an acceptable Brazilian phone number:
// 10 or 11 digits (area code and number), the first not "0". No list of area
// codes and no rule on the ninth digit of mobile numbers.
bool telefone_valido(const json& valor);

// Whole years from `nascimento` to `referencia` (null: today's local date);
// none when either is missing or not a date; never below 0.
std::optional<long long> _idade(const json& nascimento, const json& referencia = nullptr);

}  // namespace quorvel::booking
