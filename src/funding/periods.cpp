/*
 * Turns quadrimestre codes into first months and sort keys, and picks the value table for a month,
 * comparing periods as digit text without parsing dates.
 */
#include "funding/periods.hpp"

#include "common/text.hpp"

namespace quorvel::funding {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string digits_of(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

}  // namespace

std::string competencia_inicial_do_quad(const Json& quad) {
  std::string s = common::to_text(quad);
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  s = s.substr(b, e - b);
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string head = s.substr(0, 2);
  const char* month = head == "Q1" ? "01" : head == "Q2" ? "05" : head == "Q3" ? "09" : nullptr;
  std::string digits = digits_of(s);
  // The number after Q is a digit too, so only the last four digits are the year: "Q2.2025" gives
  // "22025", then "2025", and the result is "202505".
  if (digits.size() > 4) digits = digits.substr(digits.size() - 4);
  if (month == nullptr || digits.size() != 4) return "";
  return digits + month;
}

std::string quad_ordem(const Json& quad) {
  std::string first = competencia_inicial_do_quad(quad);
  return first.empty() ? "999999" : first;
}

const VigenciaRecord& finance_qualidade_vigente(const Json& competencia) {
  const std::string key = digits_of(common::to_text(competencia)).substr(0, 6);
  const auto& tables = FINANCE_QUALIDADE_VIGENCIAS();
  const VigenciaRecord* chosen = &tables.front();
  for (const auto& record : tables) {
    // The last match wins, so the tables must be stored oldest first; an empty key matches every
    // record and ends on the last one.
    if (key.empty() || record.desde <= key) chosen = &record;
  }
  return *chosen;
}

}  // namespace quorvel::funding
