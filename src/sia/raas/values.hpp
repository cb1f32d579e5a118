// Values of a RAAS row brought into the form the fixed-width file, the
// checks and the episode grouping need. The encoders, the text cleaner, the
// digit and integer readers, the date reader and the CPF/CNS checks are the
// ones the BPA-I file uses (sia/bpai/fields.hpp); what RAAS reads
// differently lives here. Nothing here fails on a bad value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sia/bpai/fields.hpp"

namespace quorvel::sia::raas {

using Valor = nlohmann::ordered_json;

inline constexpr int MAIORIDADE = 18;

// A date as "YYYYMMDD", or "": the trimmed text read as year, month and day
// written together, else as day/month/year, else its first ten characters
// as year-month-day; four-digit year, month and day of one or two digits, the
// whole text taken, a date of the calendar. Looser than the BPA-I reader.
std::string date_yyyymmdd(const Valor& value);
// A CNS: fifteen digits, not all the same, written as a document is. Numbers
// beginning with 1 or 2 end in "000" and their check digit, or in "001" and
// the second check digit when the first would be 10; those beginning with 7,
// 8 or 9 have a weighted sum divisible by 11; no other is valid.
bool validar_cns(const Valor& value);

// Trimmed address text, or "" when it only says the address is unknown.
std::string endereco_informado(const Valor& value);
// The digits of a document written with separators; "" for the "0"/"1"
// placeholders; any other text unchanged.
std::string documento_numerico(const Valor& value);
// Upper case without white space, "." or "-".
std::string normalize_cbo(const Valor& value);
// "M", "F" or "".
std::string normalize_sexo(const Valor& value);
// Letter, two digits and an optional letter or digit; "" otherwise.
std::string normalize_cid(const Valor& value);
// "S", "N" or the default.
std::string normalize_sn(const Valor& value, const std::string& default_value = "N");
// Service and classification codes: three digits, or the value unchanged.
std::string normalize_3_digits(const Valor& value, const Valor& default_value = "");
// Distinct CID-10 codes of a list or of a text split at "|", ";", "," and
// white space, in order of first appearance.
std::vector<std::string> cids_avaliados(const Valor& value);
// Two-digit IBGE state code from an abbreviation, a state or municipality
// code, else from the municipality code; "" when none fits.
std::string codigo_uf(const Valor& valor, const Valor& co_ibge);

// Age in completed years at a reference date; nullopt for an unreadable date.
std::optional<int> _idade_em(const Valor& nascimento, const Valor& data);
// The mother's name for a minor, the patient's own name otherwise.
std::string responsavel_padrao(const Valor& row);

// Episode facts of a row.
std::string patient_key(const Valor& row);
std::string destino_paciente(const Valor& row, const std::string& cmp_value = "");
std::string data_obito_alta(const Valor& row, const std::string& destino);
std::string local_realizacao(const Valor& row);
// The latest PEC end of attendance of an episode, capped at the last day of
// the competence month when that is a valid YYYYMM.
std::string fim_do_atendimento_esus(const std::vector<Valor>& acoes, const std::string& cmp_value = "");

}  // namespace quorvel::sia::raas
