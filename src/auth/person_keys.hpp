// Keys that identify a person without keeping the CPF itself: the digits of a
// document number and the per-client pseudonym of a CPF.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::auth {

// The decimal digits 0-9 of the value's text form, in order ("" for null/empty).
std::string digitos(const nlohmann::ordered_json& valor);

// The per-client pseudonym of a CPF: lower-case hexadecimal SHA-256 of
// "<session secret>|<safe_base_suffix(base)>|<digitos(cpf)>".
std::string cpf_hash(const nlohmann::ordered_json& base, const nlohmann::ordered_json& cpf);

}  // namespace quorvel::auth
