// Records of the PEC connection layer (a client's PEC settings record, connect
// parameters, status entries) and the readers of their values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::pec {

// A string-keyed record in column order.
using Registro = nlohmann::ordered_json;

// Text form of a record value: null gives "", a text itself, a boolean "True"
// or "False", anything else its JSON text.
std::string texto(const Registro& v);
// The member `chave` of an object record; none when missing or not an object.
const Registro* campo(const Registro& r, std::string_view chave);
// The member `chave` as text; `padrao` when it is missing or its text is empty.
std::string texto_ou(const Registro& r, std::string_view chave, std::string_view padrao);
// The whole number written in `s` (optional sign, ASCII blanks around it), or
// none for anything else or a number out of range.
std::optional<long long> inteiro_de(std::string_view s);

}  // namespace quorvel::pec
