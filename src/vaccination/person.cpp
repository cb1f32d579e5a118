/*
 * Turns loosely typed request and database values into calendar dates, readable names and checked
 * document numbers, and answers none, empty text or a fixed label when the content does not fit.
 * Text and keys pass valid_date before they become a Date, so day counts and YYYYMMDD keys start
 * from real dates. A name hidden by _visible_name can get a second chance in _cds_name_for_person,
 * which uses a CPF or CNS only once its check digits match. No state is shared between calls, and
 * only that last lookup touches the database, through the caller's cursor.
 */
#include "vaccination/person.hpp"

#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "common/text.hpp"

namespace quorvel::vaccination {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A value that counts as missing: absent, null, false, zero, empty text.
bool missing(const json& value) {
  // The order of the type tests matters: each typed read below is reached only for a value of that
  // type. An empty array or object falls through to the last line and also counts as missing.
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();
}

std::string text_of(const json& value) {
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return "";
  return common::to_text(value);
}

}  // namespace

// The month is checked before it indexes LENGTH, so a month of 0 or 13 never reads outside the
// array. Century years are leap only when divisible by 400: 2000-02-29 passes, 1900-02-29 does
// not.
bool valid_date(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static const int LENGTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = month == 2 && leap ? 29 : LENGTH[month - 1];
  return day <= last;
}

// Counts with years that begin in March, so the leap day falls at the end of a year and needs no
// special case. 2000-03-15 gives era 5, yoe 0 and doy 14, hence 5 * 146097 + 14 - 719468 = 11031.
long days_of(const Date& d) {
  int y = d.year;
  const unsigned m = static_cast<unsigned>(d.month);
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down for negative years, which keeps
  // yoe within 0 to 399.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d.day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

// Inverse of days_of, with the same March-based year: 11031 becomes era 5, doe 14, mp 0, and so
// 2000-03-15.
Date date_of_days(long z) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int y = static_cast<int>(yoe) + static_cast<int>(era * 400);
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  // January and February belong to the previous March-based year, so the calendar year is one
  // higher for them.
  y += m <= 2;
  return Date{y, static_cast<int>(m), static_cast<int>(d)};
}

std::string iso_text(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string br_text(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.day, d.month, d.year);
  return buf;
}

Date _today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

std::optional<Date> date_from_iso(std::string_view t) {
  // The length test comes first because the separators are read by index. Anything after the tenth
  // character is ignored, so a timestamp text also yields its date.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (!is_digit(t[i])) return std::nullopt;
  const int y = std::stoi(std::string(t.substr(0, 4)));
  const int m = std::stoi(std::string(t.substr(5, 2)));
  const int d = std::stoi(std::string(t.substr(8, 2)));
  if (!valid_date(y, m, d)) return std::nullopt;
  return Date{y, m, d};
}

std::optional<Date> _as_date(const json& value, std::optional<Date> fallback) {
  if (missing(value)) return fallback;
  const std::string text = common::to_text(value);
  std::string digits;
  for (char c : text)
    if (is_digit(c)) digits.push_back(c);
  // Exactly eight digits are final: if they name no date the fallback is returned and the ISO
  // reading is not tried. "15/03/2000" reads as year 1503, month 20, and so gives the fallback.
  if (digits.size() == 8) {
    const int y = std::stoi(digits.substr(0, 4));
    const int m = std::stoi(digits.substr(4, 2));
    const int d = std::stoi(digits.substr(6, 2));
    if (!valid_date(y, m, d)) return fallback;
    return Date{y, m, d};
  }
  // Reached by texts with more or fewer digits, such as "2000-03-15T10:30", whose twelve digits
  // miss the branch above but whose first ten characters are an ISO date.
  if (auto parsed = date_from_iso(std::string_view(text).substr(0, std::min<std::size_t>(10, text.size())))) {
    return parsed;
  }
  return fallback;
}

std::optional<long long> _as_int_date(const std::optional<Date>& value) {
  if (!value) return std::nullopt;
  return value->year * 10000LL + value->month * 100LL + value->day;
}

// Splits the key by division: 20000315 gives 2000, 3 and 15. Keys that are not eight digits long
// are refused before the split.
std::optional<Date> date_from_key(long long key) {
  if (key <= 0) return std::nullopt;
  const std::string digits = std::to_string(key);
  if (digits.size() != 8) return std::nullopt;
  const int y = static_cast<int>(key / 10000);
  const int m = static_cast<int>(key / 100 % 100);
  const int d = static_cast<int>(key % 100);
  if (!valid_date(y, m, d)) return std::nullopt;
  return Date{y, m, d};
}

std::string _visible_name(const json& value) {
  const std::string name = common::strip(text_of(value));
  if (name.empty()) return std::string(SEM_IDENTIFICACAO);
  if (name.size() >= 32) {
    bool hex = true;
    for (char c : name) hex = hex && is_hex(c);
    if (hex) return std::string(SEM_IDENTIFICACAO);
  }
  return name;
}

// One foreign character, such as a letter, empties the whole result instead of being skipped, so
// digits buried in free text are not taken for a document.
std::string _name_document(const json& value, std::size_t length) {
  const std::string text = value.is_null() ? std::string() : common::to_text(value);
  if (text.empty()) return "";
  std::string digits;
  for (char c : text) {
    if (is_digit(c)) {
      digits.push_back(c);
    } else if (c != '.' && c != '-' && c != '/' && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return "";
    }
  }
  return digits.size() == length ? digits : "";
}

std::string _valid_name_cpf(const json& value) {
  const std::string cpf = _name_document(value, 11);
  // Equal digits must be refused here because they satisfy the check digits: nine digits d sum to
  // 54d, and 540d mod 11 is d again.
  if (cpf.empty() || cpf.find_first_not_of(cpf[0]) == std::string::npos) return "";
  for (int size : {9, 10}) {
    // The first pass weighs nine digits from 10 down to 2, the second ten digits from 11 down to
    // 2. The final % 10 turns a remainder of 10 into 0: a sum of 12 gives 120, remainder 10, digit
    // 0.
    int sum = 0;
    for (int i = 0; i < size; ++i) sum += (cpf[static_cast<std::size_t>(i)] - '0') * (size + 1 - i);
    const int expected = sum * 10 % 11 % 10;
    if (cpf[static_cast<std::size_t>(size)] - '0' != expected) return "";
  }
  return cpf;
}

// Accepts a first digit of 1, 2, 7, 8 or 9 and requires the sum weighted from 15 down to 1 to be a
// multiple of 11.
std::string _valid_name_cns(const json& value) {
  const std::string cns = _name_document(value, 15);
  if (cns.empty() || std::string_view("12789").find(cns[0]) == std::string_view::npos) return "";
  if (cns.find_first_not_of(cns[0]) == std::string::npos) return "";
  int sum = 0;
  for (int i = 0; i < 15; ++i) sum += (cns[static_cast<std::size_t>(i)] - '0') * (15 - i);
  return sum % 11 == 0 ? cns : "";
}

std::string _cds_name_for_person(pec::Cursor& cur, const json& cpf_value, const json& cns_value,
                                 const std::optional<Date>& nascimento) {
  const std::string cpf = _valid_name_cpf(cpf_value);
  const std::string cns = _valid_name_cns(cns_value);
  if (!nascimento || (cpf.empty() && cns.empty())) return std::string(SEM_IDENTIFICACAO);
  // The birth date is always $1. The CPF takes $2 when present and the CNS the next free number,
  // so the text built below must follow the order of these appends.
  db::Params params{iso_text(*nascimento)};
  std::string documents;
  if (!cpf.empty()) {
    params.emplace_back(cpf);
    documents += "cds.nu_cpf_cidadao = $" + std::to_string(params.size());
  }
  if (!cns.empty()) {
    params.emplace_back(cns);
    documents += std::string(documents.empty() ? "" : " OR ") + "cds.nu_cns_cidadao = $" + std::to_string(params.size());
  }
  const std::string sql =
      "SELECT DISTINCT BTRIM(cds.no_cidadao) AS nome FROM public.tb_cds_cad_individual cds"
      " WHERE cds.dt_nascimento >= $1::DATE AND cds.dt_nascimento < $1::DATE + 1"
      " AND (" + documents + ")"
      " AND BTRIM(cds.no_cidadao) <> '' AND BTRIM(cds.no_cidadao) !~* '^[0-9a-f]{32,}$' LIMIT 2";
  const db::Rows rows = cur.execute(sql, params).fetchall();
  // DISTINCT merges repeated registrations of one name, and LIMIT 2 is enough to tell one name
  // from several. Two different names are ambiguous, so neither is shown.
  if (rows.size() != 1) return std::string(SEM_IDENTIFICACAO);
  return _visible_name(rows.front().value("nome", json()));
}

}  // namespace quorvel::vaccination
