// Values of a BPA-I row brought into the exact form the fixed-width file and
// the line checks need: field encoders that always give the field's width,
// text cleaners, value readers, code normalisers, the patient's identity
// documents and age, and the choice and cleaning of the patient's address.
// None of them fails on a bad value: what cannot be represented becomes
// blanks, zeros, the empty text or a default.
//
// A row is a string-keyed record (ordered_json). A JSON float counts as a
// floating-point value (its text form is the shortest round-trip decimal,
// "5.0"); integers, booleans, texts and null keep their own kind; dates
// arrive as ISO text.
#pragma once

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::sia {

using Valor = nlohmann::ordered_json;

inline const std::set<std::string> VALID_RACA = {"01", "02", "03", "04", "05", "99"};
inline const std::set<std::string> VALID_SEXO = {"M", "F", "I"};
inline constexpr const char* CMP_MINIMA_SEM_CPF = "202607";

// The value of `key` in a row; null when the row lacks it or is no record.
const Valor& campo_de(const Valor& row, const char* key);

// Null, false, a zero of any number type and the empty text.
bool falso(const Valor& value);
// The text form of a value; "" for a false-like one.
std::string texto_ou_vazio(const Valor& value);

bool bool_value(const Valor& value);
std::string only_digits(const Valor& value);
std::string remove_accents(const std::string& value);
std::string clean_text(const Valor& value);
std::string alpha_field(const Valor& value, int width);
std::string num_field(const Valor& value, int width, bool blank_if_empty = true);
std::string exact_num_field(const Valor& value, int width, bool blank_if_empty = true);
long long int_value(const Valor& value, long long default_value = 0);
std::string date_yyyymmdd(const Valor& value);
std::string normalize_sexo(const Valor& value);
std::string normalize_cid(const Valor& value);
std::string normalize_raca(const Valor& value);
std::string normalize_situacao_rua(const Valor& value);
std::string sem_cpf_flag(const Valor& cpf, const Valor& cmp_value, const Valor& declaracao = "");
std::string normalize_bpa_srv(const Valor& value);
std::string normalize_bpa_clf(const Valor& value);

// Identity documents and age. A document is written only with ASCII digits,
// ".", "-", "/" and white space, at least one character.
bool escrita_de_documento(const std::string& s);
bool validar_cpf(const Valor& value);
bool validar_cns(const Valor& value);
bool validar_dv_procedimento_sus(const Valor& co_proced);
std::string documento_paciente(const Valor& row);
std::optional<int> idade_na_data(const Valor& nascimento, const Valor& atendimento);

// Address of the patient.
bool valor_endereco_codificado(const Valor& value);
std::string codigo_numerico_opcional(const Valor& value, int width, const std::set<int>* lengths = nullptr);
std::string texto_endereco(const Valor& value);
Valor normalizar_endereco_bpa(const Valor& row);
Valor preparar_linha_bpa(const Valor& row, const std::string& cmp_value);

}  // namespace quorvel::sia
