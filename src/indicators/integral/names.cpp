// Integral follow-up: report keys, catalogues, names and dates.
#include "indicators/integral/names.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "indicators/integral/schema.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;
using namespace std::chrono;

// Supplies the vocabulary and the date rules shared by the integral follow-up code. Accepted
// report forms are reduced to one normal key, and the part of that key before its first underscore
// then picks the data table and, for the special reports, the practice catalogue. Catalogues are
// built on first call and handed out by reference for the life of the program. The date functions
// work on whole calendar days, and text they cannot read ends in an exception, not a default.
bool valid_practice_status(std::string_view status) {
  return std::find(PRACTICE_STATUSES.begin(), PRACTICE_STATUSES.end(), status) != PRACTICE_STATUSES.end();
}

const IntegralPractices& C2_PRACTICES() {
  static const IntegralPractices v = {{"a", "1ª consulta até 30 dias"},
                                      {"b", "9 consultas até 2 anos"},
                                      {"c", "9 registros de peso e altura"},
                                      {"d", "2 visitas ACS/TACS"},
                                      {"e", "Esquema vacinal"}};
  return v;
}

const IntegralPractices& C3_PRACTICES() {
  static const IntegralPractices v = {{"a", "1ª consulta até 12 semanas"},
                                      {"b", "7 consultas de pré-natal"},
                                      {"c", "7 registros de pressão arterial"},
                                      {"d", "7 registros de peso e altura"},
                                      {"e", "3 visitas durante a gestação"},
                                      {"f", "dTpa a partir da 20ª semana"},
                                      {"g", "Exames do 1º trimestre"},
                                      {"h", "Exames do 3º trimestre"},
                                      {"i", "Consulta no puerpério"},
                                      {"j", "Visita no puerpério"},
                                      {"k", "Saúde bucal"}};
  return v;
}

// Letters have meaning only together with their report: "d" is the vaccination schedule here but
// the ACS/TACS visits in C2_PRACTICES, and "i" is the puerperium consultation in C3_PRACTICES but
// oral health in R3_PRATICAS.
const IntegralPractices& R2_PRATICAS() {
  static const IntegralPractices v = {{"a", "6 consultas até 2 anos"},
                                      {"b", "6 registros de peso e altura"},
                                      {"c", "6 visitas ACS/TACS (1ª em 30 dias, 2ª em 6 meses)"},
                                      {"d", "Esquema vacinal"}};
  return v;
}

const IntegralPractices& R3_PRATICAS() {
  static const IntegralPractices v = {{"a", "5 consultas na gestação"},
                                      {"b", "5 aferições de pressão arterial"},
                                      {"c", "5 registros de peso e altura"},
                                      {"d", "3 visitas ACS/TACS (intervalo de 30 dias)"},
                                      {"e", "Testes do 1º trimestre"},
                                      {"f", "Testes do 3º trimestre"},
                                      {"g", "Consulta no puerpério"},
                                      {"h", "Visita no puerpério"},
                                      {"i", "Saúde bucal na gestação"}};
  return v;
}

const IntegralPractices& GESTACAO_PRATICAS() {
  static const IntegralPractices v = {{"a", "3 consultas, 1 em cada trimestre"},
                                      {"b", "Sífilis, HIV e hepatites B e C"},
                                      {"c", "dTpa a partir da 20ª semana"},
                                      {"d", "3 aferições de pressão arterial"},
                                      {"e", "1 atividade em saúde bucal"}};
  return v;
}

// Built on first use, so callers do not depend on the order in which global objects are
// initialised.
const std::vector<std::string>& INTEGRAL_REPORTS() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out = {std::string(C2_INTEGRAL_REPORT), std::string(C3_INTEGRAL_REPORT)};
    for (auto k : SPECIAL_INTEGRAL_REPORTS) out.emplace_back(k);
    return out;
  }();
  return v;
}

std::string literal_form(const ordered_json& value) {
  if (value.is_null()) return "None";
  return "'" + common::to_text(value) + "'";
}

// Matches the whole text after trimming and case folding, so " C2 " gives
// "c2_acompanhamento_integral". Normal keys are among the accepted forms, which lets callers pass
// a key that was already normalised.
std::string normalize_integral_report(const ordered_json& report) {
  const std::string text = common::casefold(common::strip(common::to_text(report)));
  for (const auto& [forms, key] : std::vector<std::pair<std::vector<std::string>, std::string_view>>{
           {{"c2", "c2_integral", std::string(C2_INTEGRAL_REPORT)}, C2_INTEGRAL_REPORT},
           {{"c3", "c3_integral", std::string(C3_INTEGRAL_REPORT)}, C3_INTEGRAL_REPORT}}) {
    if (std::find(forms.begin(), forms.end(), text) != forms.end()) return std::string(key);
  }
  for (auto key : SPECIAL_INTEGRAL_REPORTS) {
    const std::string k(key);
    // The short form is the key's prefix plus "_integral". A key starting with "r2_" therefore
    // accepts "r2_integral", but not the bare "r2", although "c2" and "c3" are accepted alone.
    if (text == k || text == k.substr(0, k.find('_')) + "_integral") return k;
  }
  throw std::invalid_argument("Relatório integral inválido: " + literal_form(report));
}

// Compares exactly, without trimming or case folding, so the argument must come from
// normalize_integral_report.
bool is_special_integral_report(const std::string& normal_key) {
  return std::find(SPECIAL_INTEGRAL_REPORTS.begin(), SPECIAL_INTEGRAL_REPORTS.end(), normal_key) !=
         SPECIAL_INTEGRAL_REPORTS.end();
}

const IntegralPractices& integral_practices(const ordered_json& report) {
  const std::string key = normalize_integral_report(report);
  if (key == C2_INTEGRAL_REPORT) return C2_PRACTICES();
  if (key == C3_INTEGRAL_REPORT) return C3_PRACTICES();
  if (key.rfind("r2_", 0) == 0) return R2_PRATICAS();
  if (key.rfind("r3_", 0) == 0) return R3_PRATICAS();
  // The remaining special keys share this catalogue. A new special key with another prefix would
  // land here without an error, so give it its own branch if its practices differ.
  return GESTACAO_PRATICAS();
}

std::string integral_meta_table_name(const std::string& base) {
  return db::client_table_name("orvalis_360_integral_geracoes", base);
}

// Cuts the key at its first underscore: "c2_acompanhamento_integral" contributes "c2", giving a
// name that ends in "_c2_integral" before the client's suffix is applied.
std::string integral_data_table_name(const ordered_json& report, const std::string& base) {
  const std::string key = normalize_integral_report(report);
  return db::client_table_name("orvalis_360_" + key.substr(0, key.find('_')) + "_integral", base);
}

// The schema is written out, so the table found does not depend on the connection's search_path.
std::string integral_meta_table(const std::string& base) {
  return "public." + db::quote_ident(integral_meta_table_name(base));
}

std::string integral_data_table(const ordered_json& report, const std::string& base) {
  return "public." + db::quote_ident(integral_data_table_name(report, base));
}

// Takes the day as written, with no time zone conversion: "2024-03-10T23:30:00Z" becomes
// "2024-03-10". Longer text without T or a blank at the eleventh character goes whole to the
// parser.
Date integral_as_date(const ordered_json& value) {
  if (!value.is_string()) throw std::invalid_argument("Data inválida: " + literal_form(value));
  std::string text = value.get<std::string>();
  if (text.size() > 10 && (text[10] == 'T' || text[10] == ' ')) text = text.substr(0, 10);
  return detail::_parse_date(text);
}

// With an end of 2024-08-31, a reference day of 2024-06-12 gives 2024-06-12, and one of 2024-09-05
// gives 2024-08-31. A quadrimestre still open is thus judged as of the reference day.
Date integral_cutoff(const ordered_json& end_quad, const std::optional<ordered_json>& today) {
  const Date end = integral_as_date(end_quad);
  const Date reference = today ? integral_as_date(*today) : today_local();
  return sys_days(end) < sys_days(reference) ? end : reference;
}

std::string quadrimestre_of(Date day) {
  const unsigned month = static_cast<unsigned>(day.month());
  // Integer division groups the months by four: April gives 3 / 4 + 1 = 1, May gives 4 / 4 + 1 = 2
  // and December gives 11 / 4 + 1 = 3.
  return "Q" + std::to_string((month - 1) / 4 + 1) + "." + std::to_string(static_cast<int>(day.year()));
}

std::optional<std::string> quadrimestre_for_date(const ordered_json& value) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::nullopt;
  return quadrimestre_of(integral_as_date(value));
}

Date integral_quad_end(const ordered_json& quadrimestre) {
  std::string text = common::strip(common::to_text(quadrimestre));
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto refuse = [&] { return std::invalid_argument("Quadrimestre inválido: " + literal_form(quadrimestre)); };
  // The length is tested first, which makes the fixed positions read here and below valid.
  if (text.size() != 7 || text[0] != 'Q' || text[2] != '.') throw refuse();
  const std::string digits = text.substr(3);
  // Checking the digits beforehand means std::stoi below gets exactly four of them and cannot
  // throw its own exception in place of the refusal message.
  if (!std::isdigit(static_cast<unsigned char>(text[1])) ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw refuse();
  const int number = text[1] - '0';
  if (number < 1 || number > 3) throw refuse();
  // The quadrimestre number times four is its last month, and the calendar type finds the last
  // day: " q2.2024 " leads to month 8 and 2024-08-31.
  const year_month_day_last last{year(std::stoi(digits)), month_day_last(month(static_cast<unsigned>(number * 4)))};
  return Date(last);
}

// Goes through a day count, so months and leap years roll over: 2024-02-28 plus 2 days is
// 2024-03-01. Negative values go back.
Date add_days(Date day, int days) { return Date(sys_days(day) + std::chrono::days(days)); }

// Negative when the second date is the earlier one, zero for the same day.
long long days_between(Date from, Date to) { return (sys_days(to) - sys_days(from)).count(); }

std::string br_date(Date day) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(day.day()), static_cast<unsigned>(day.month()),
                static_cast<int>(day.year()));
  return buf;
}

}  // namespace quorvel::indicators
