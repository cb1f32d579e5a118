/*
 * Turns loosely typed JSON values into the hours, dates and integers the booking code computes
 * with, and back into text for display. Hours become minutes since midnight through _minutos,
 * which grade_de_horarios steps over and _hora prints; dates become day counts through _data,
 * printed by iso or dia_mes_ano. Unreadable hours and dates come back as nullopt, whereas inteiro
 * throws with the caller's message.
 */
#include "booking/basics.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::booking {

const std::map<int, std::string>& DIAS_DA_SEMANA() {
  static const std::map<int, std::string> d = {{0, "Domingo"},       {1, "Segunda-feira"}, {2, "Terça-feira"},
                                               {3, "Quarta-feira"},  {4, "Quinta-feira"},  {5, "Sexta-feira"},
                                               {6, "Sábado"}};
  return d;
}

std::string dia_nome(long long dia) {
  auto it = DIAS_DA_SEMANA().find(static_cast<int>(dia));
  // The range is checked on the full value because the cast to int can wrap: 4294967296 would
  // become 0 and be named "Domingo".
  return dia >= 0 && dia <= 6 && it != DIAS_DA_SEMANA().end() ? it->second : "";
}

const std::vector<std::pair<std::string, std::string>>& SITUACOES() {
  static const std::vector<std::pair<std::string, std::string>> s = {
      {"solicitada", "Solicitada"}, {"confirmada", "Confirmada"}, {"recusada", "Recusada"}, {"cancelada", "Cancelada"}};
  return s;
}

// These states are the ones counted against a range's places, so adding or dropping one changes
// how many places remain free.
const std::vector<std::string>& SITUACOES_QUE_OCUPAM() {
  static const std::vector<std::string> s = {"solicitada", "confirmada"};
  return s;
}

std::string _texto(const json& valor) {
  if (valor.is_null()) return "";
  return common::strip(common::to_text(valor));
}

namespace {

// One or two ASCII digits at `pos`, within [0, max]; advances `pos`.
std::optional<int> field(const std::string& s, std::size_t& pos, int max) {
  std::size_t start = pos;
  int value = 0;
  while (pos < s.size() && pos - start < 2 && s[pos] >= '0' && s[pos] <= '9') value = value * 10 + (s[pos++] - '0');
  // At most two digits are taken, so a third is left for the caller to trip over: in "123:00" the
  // colon is missing after "12".
  if (pos == start || value > max) return std::nullopt;
  return value;
}

// Reads H:M, or H:M:S when `parts` is 3, and needs the whole text used up. Seconds are checked (up
// to 61) but dropped, so "08:30:59" gives 510.
std::optional<int> with_colons(const std::string& s, int parts) {
  std::size_t pos = 0;
  auto h = field(s, pos, 23);
  if (!h || pos >= s.size() || s[pos] != ':') return std::nullopt;
  ++pos;
  auto m = field(s, pos, 59);
  if (!m) return std::nullopt;
  if (parts == 3) {
    if (pos >= s.size() || s[pos] != ':') return std::nullopt;
    ++pos;
    if (!field(s, pos, 61)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return *h * 60 + *m;
}

// Hours immediately followed by two-digit minutes ("800", "0800").
std::optional<int> run_together(const std::string& s) {
  if (s.size() < 3 || s.size() > 4) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // The last two digits are the minutes: "800" splits into 8 and 00 and gives 480, "1230" gives
  // 750. The digit check above keeps stoi from throwing.
  const int h = std::stoi(s.substr(0, s.size() - 2));
  const int m = std::stoi(s.substr(s.size() - 2));
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

}  // namespace

std::optional<int> _minutos(const json& horario) {
  const std::string s = quorvel::json::truthy(horario) ? common::strip(common::to_text(horario)) : "";
  if (s.empty()) return std::nullopt;
  // Each form must match the whole text, so "08:30" fails as three parts for want of a second
  // colon and is then read as two.
  if (auto v = with_colons(s, 3)) return v;
  if (auto v = with_colons(s, 2)) return v;
  return run_together(s);
}

std::string _hora(int minutos) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", minutos / 60, minutos % 60);
  return buf;
}

std::vector<Posicao> grade_de_horarios(const json& inicio, const json& fim, int duracao) {
  std::vector<Posicao> out;
  const auto a = _minutos(inicio);
  const auto b = _minutos(fim);
  // A zero duration would never advance the loop. A range whose end is not after its start, such
  // as one crossing midnight, gives no positions.
  if (!a || !b || duracao <= 0 || *b <= *a) return out;
  // Only whole positions are made: 08:00 to 09:00 by 25 minutes gives 08:00 and 08:25, since a
  // third would end at minute 555, past 540.
  for (int mark = *a; mark + duracao <= *b; mark += duracao) out.push_back({_hora(mark), _hora(mark + duracao)});
  return out;
}

std::string periodo_do_horario(const json& inicio, const json& fim) {
  // Five characters drop the seconds, so "08:00:00" shows as "08:00".
  const std::string de = common::cut(_texto(inicio), 5);
  const std::string ate = common::cut(_texto(fim), 5);
  if (!de.empty() && !ate.empty()) return de + " às " + ate;
  return de.empty() ? ate : de;
}

namespace {

// The number of 1 to `largura` decimal digits at `pos`, moving `pos` past them.
std::optional<int> numero_em(const std::string& s, std::size_t& pos, std::size_t minimo, std::size_t largura) {
  // `pos` moves only on success; with too few digits it stays where it was.
  std::size_t fim = pos;
  while (fim < s.size() && fim - pos < largura && s[fim] >= '0' && s[fim] <= '9') ++fim;
  if (fim - pos < minimo) return std::nullopt;
  int n = 0;  // at most a few digits, all checked above
  for (std::size_t i = pos; i < fim; ++i) n = n * 10 + (s[i] - '0');
  pos = fim;
  return n;
}

}  // namespace

std::optional<Date> _data(const json& valor) {
  std::string s = quorvel::json::truthy(valor) ? common::to_text(valor) : "";
  // The cut lets a timestamp through by its date part alone.
  s = common::cut(common::strip(s), 10);
  // Four-digit year, then month and day of one or two digits each.
  std::size_t pos = 0;
  const auto ano = numero_em(s, pos, 4, 4);
  if (!ano || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  const auto mes = numero_em(s, pos, 1, 2);
  if (!mes || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  const auto dia = numero_em(s, pos, 1, 2);
  if (!dia || pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*ano}, month{static_cast<unsigned>(*mes)}, day{static_cast<unsigned>(*dia)}};
  // The digits may still name a day that does not exist, such as 30 February, which ok() refuses.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

std::string iso(const Date& d) {
  const std::chrono::year_month_day ymd{d};
  char buf[16];
  // Zero padding makes the text of four-digit years sort in date order, which the calendar's map
  // of days relies on.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string dia_mes_ano(const Date& d) {
  const std::chrono::year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
  return buf;
}

int weekday_of(const Date& d) { return static_cast<int>(std::chrono::weekday{d}.c_encoding()); }

Date hoje() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, hence the two additions.
  return sys_days{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                  day{static_cast<unsigned>(local.tm_mday)}};
}

long long inteiro(const json& valor, const std::string& erro) {
  if (valor.is_number_integer()) return valor.get<long long>();
  if (valor.is_number_float()) {
    const double d = valor.get<double>();
    // The bound lies just under the largest long long (about 9.223e18), because casting a double
    // beyond that range is undefined. Within it, -2.7 becomes -2.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw common::InvalidValue(erro);
    return static_cast<long long>(std::trunc(d));
  }
  if (valor.is_string()) {
    if (auto n = common::whole_number(valor)) return *n;
  }
  // Booleans, null, arrays and objects end here, as does text that holds no whole number.
  throw common::InvalidValue(erro);
}

long long inteiro_ou_zero(const json& valor, const std::string& erro) {
  // Only missing values become 0; a present but unreadable one, such as "abc" or true, still
  // throws.
  if (!quorvel::json::truthy(valor)) return 0;
  return inteiro(valor, erro);
}

}  // namespace quorvel::booking
