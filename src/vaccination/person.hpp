// Person identity and date helpers of the vaccination active search: request
// dates read as calendar dates and PEC day keys, hidden (hash-like) names,
// CPF and CNS with their check digits, and the second chance of a hidden
// name in the PEC's CDS individual registrations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pec/session.hpp"

namespace quorvel::vaccination {

using json = nlohmann::ordered_json;

inline constexpr std::string_view SEM_IDENTIFICACAO = "Sem identificação";

// A calendar date without time or zone.
struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
  bool operator==(const Date&) const = default;
};

bool valid_date(int year, int month, int day);
// Days since 1970-01-01 and back.
long days_of(const Date& d);
Date date_of_days(long days);
// YYYY-MM-DD.
std::string iso_text(const Date& d);
// DD/MM/YYYY.
std::string br_text(const Date& d);

// The host's local calendar date.
Date _today();
// The date a request value holds (eight digits read as year, month, day with
// any separators; otherwise the first ten characters read as an ISO date), or
// `fallback` when the value is missing, false, zero, empty or unreadable.
std::optional<Date> _as_date(const json& value, std::optional<Date> fallback = std::nullopt);
// The date of an ISO date text as the PEC answers a date column ("2000-03-15").
std::optional<Date> date_from_iso(std::string_view text);
// YYYYMMDD; none stays none.
std::optional<long long> _as_int_date(const std::optional<Date>& value);
// The date of a day key YYYYMMDD, none when it names no date.
std::optional<Date> date_from_key(long long key);

// The trimmed name, or "Sem identificação" when it is empty or hash-like (at
// least 32 characters, all hexadecimal digits).
std::string _visible_name(const json& value);
// The digits of a value written only with document characters (digits,
// point, hyphen, slash, blanks) when there are exactly `length` of them.
std::string _name_document(const json& value, std::size_t length);
std::string _valid_name_cpf(const json& value);
std::string _valid_name_cns(const json& value);

// The one readable name that tb_cds_cad_individual holds for the person with
// that birth date and that CPF or CNS, or "Sem identificação" (no
// registration, two different names, no valid document or no birth date:
// then nothing is queried). Database errors propagate.
std::string _cds_name_for_person(pec::Cursor& cur, const json& cpf, const json& cns,
                                 const std::optional<Date>& nascimento);

}  // namespace quorvel::vaccination
