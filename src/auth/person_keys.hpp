// Keys that identify a person without keeping the CPF itself: the digits of a
// document number and the per-client pseudonym of a CPF.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::auth {

// The decimal digits 0-9 of the value's text form, in order ("" for null/empty).
std::string digitos(const nlohmann::ordered_json& valor);

// Whether the digits of the value form a CPF: exactly 11, not all the same
// digit, and both check digits right.
bool cpf_valido(const nlohmann::ordered_json& cpf);

// The one CPF mask of the system: "***.456.789-**" (digits 4 to 9 shown) for
// 11 digits, else "***.***.***-**". Only this form is ever shown or stored,
// so no two masks together reveal a whole CPF.
std::string cpf_mascara(const nlohmann::ordered_json& cpf);

// The per-client pseudonym of a CPF: lower-case hexadecimal SHA-256 of
// "<session secret>|<safe_base_suffix(base)>|<digitos(cpf)>".
std::string cpf_hash(const nlohmann::ordered_json& base, const nlohmann::ordered_json& cpf);

}  // namespace quorvel::auth
