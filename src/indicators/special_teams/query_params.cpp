/*
 * Builds the named values that the per-person statement binds: reporting dates, team identifiers
 * and regular expressions made from code lists. The entry point takes an end date and derives its
 * look-back windows from it by calendar-month arithmetic, giving dates as ISO text or as yyyymmdd
 * integers. Code lists for the chosen family pass through one joining helper before being wrapped
 * as patterns. Nothing is kept between calls.
 */
#include "indicators/special_teams/query_params.hpp"

#include <algorithm>
#include <cstdio>

#include "common/text.hpp"
#include "indicators/team_catalogue/special_catalogue.hpp"

namespace quorvel::indicators {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

namespace {

// Rounds down where plain division truncates toward zero, so -1 over 12 gives -1 and month counts
// below zero land in the previous year.
long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Sorting first is what lets unique drop every duplicate, and it makes the result independent of
// input order. Codes are not escaped, so they act as regex text.
std::string juntar(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  std::string s;
  for (const auto& c : v) s += (s.empty() ? "" : "|") + c;
  return s;
}

}  // namespace

// Steps to the first of the following month and goes back one day, which leaves leap years to the
// calendar. Month 12 rolls into January of the next year; month 0 gives 31 December of the year
// before.
Dia fim_do_mes(int ano, int mes) {
  const long long a = ano + floor_div(mes, 12);
  const long long m = ((mes % 12) + 12) % 12 + 1;
  const sys_days primeiro = year_month_day{year{static_cast<int>(a)}, month{static_cast<unsigned>(m)}, day{1}};
  return year_month_day{primeiro - days{1}};
}

// 2024-08-31 becomes 20240831, so integer comparison follows date order.
long long _raw(const Dia& d) {
  return static_cast<long long>(static_cast<int>(d.year())) * 10000 + static_cast<unsigned>(d.month()) * 100 +
         static_cast<unsigned>(d.day());
}

// Counts months from year zero, then clamps the day to the target month's length: 2024-08-31 less
// 6 months is 2024-02-29.
Dia _meses_atras(const Dia& d, int meses) {
  const long long total = static_cast<long long>(static_cast<int>(d.year())) * 12 +
                          (static_cast<unsigned>(d.month()) - 1) - meses;
  const int ano = static_cast<int>(floor_div(total, 12));
  const int mes = static_cast<int>(total - floor_div(total, 12) * 12) + 1;
  const Dia ultimo = fim_do_mes(ano, mes);
  return year_month_day{ultimo.year(), ultimo.month(), std::min(d.day(), ultimo.day())};
}

std::string iso(const Dia& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// B, A, B becomes \|(A|B)\|. The enclosing bars force a whole-code match in bar-delimited text, so
// A is not found inside AB.
std::string _re_filtro(std::vector<std::string> codigos) { return "\\|(" + juntar(std::move(codigos)) + ")\\|"; }
std::string _re_filtro_prefixos(std::vector<std::string> prefixos) {
  return "\\|(" + juntar(std::move(prefixos)) + ")[0-9A-Z]*\\|";
}
// Anchored only at the start, so longer codes match too. An empty list would give ^(), which
// matches any text.
std::string _re_prefixos(std::vector<std::string> prefixos) { return "^(" + juntar(std::move(prefixos)) + ")"; }

// Keys must equal the statement's placeholder names. Any family other than FAMILIA_ECR gets the
// eAPP lists without an error, and a non-array `ines` yields an empty team list.
Json parametros(std::string_view familia, const Dia& fim, const Json& ines) {
  const auto& c = CODIGOS();
  const bool ecr = familia == FAMILIA_ECR;
  const auto& ist = ecr ? c.IST_ECR : c.IST_EAPP;
  const auto& gest = ecr ? c.GESTACAO_ECR : c.GESTACAO_EAPP;
  std::vector<std::string> equipes;
  if (ines.is_array())
    for (const auto& v : ines) equipes.push_back(common::strip(common::to_text(v)));
  const Dia ini6 = _meses_atras(fim, 6), ini12 = _meses_atras(fim, 12), ini36 = _meses_atras(fim, 36);
  Json p = {
      {"ines", equipes},
      {"fim", iso(fim)},
      {"fim_raw", _raw(fim)},
      {"ini6_raw", _raw(ini6)},
      {"ini12", iso(ini12)},
      {"ini12_raw", _raw(ini12)},
      {"ini36_raw", _raw(ini36)},
      {"tipos_atd", c.TIPOS_ATENDIMENTO},
      {"re_pa", _re_filtro(c.PROC_PA)},
      {"re_hba1c", _re_filtro(c.PROC_HBA1C)},
      {"re_antro", _re_filtro(c.PROC_ANTROPOMETRIA)},
      {"re_peso", _re_filtro(c.PROC_PESO)},
      {"re_altura", _re_filtro(c.PROC_ALTURA)},
      {"re_cito", _re_filtro(c.PROC_CITO)},
      {"re_ciap_cito", _re_filtro(c.CIAP_CITO)},
      {"re_tb_lab", _re_filtro(c.PROC_TB_LAB)},
      {"re_tb_rx", _re_filtro(c.PROC_TB_RX)},
      {"re_tb_hiv", _re_filtro(ecr ? c.PROC_TB_HIV_CR : c.PROC_TB_HIV)},
      {"re_cid_tb", _re_filtro_prefixos(ecr ? c.CID_TB_ECR : c.CID_TB_EAPP)},
      {"re_cid_dm", _re_filtro_prefixos(c.CID_DM)},
      {"re_cid_has", _re_filtro_prefixos(c.CID_HAS)},
      {"re_ciap_dm", _re_filtro(c.CIAP_DM)},
      {"re_ciap_has", _re_filtro(c.CIAP_HAS)},
      {"re_ciap_abp", _re_filtro(c.CIAP_ABP_DM_HAS)},
      {"re_cid_aborto", _re_filtro_prefixos(c.CID_ABORTO)},
      {"re_ciap_aborto", _re_filtro(c.CIAP_ABORTO)},
      {"p_cid_dm", _re_prefixos(c.CID_DM)},
      {"p_cid_has", _re_prefixos(c.CID_HAS)},
      {"p_ciap_dm", _re_prefixos(c.CIAP_DM)},
      {"p_ciap_has", _re_prefixos(c.CIAP_HAS)},
      {"p_ciap_abp", _re_prefixos(c.CIAP_ABP_DM_HAS)},
      {"imunobiologico_dtpa", IMUNOBIOLOGICO_DTPA},
      {"dias_gestacao", DIAS_GESTACAO},
      {"dias_dtpa", SEMANA_DTPA_DIAS},
  };
  for (const char* doenca : {"sifilis", "hiv", "hbv", "hcv"}) {
    p[std::string("re_ist_") + doenca] = _re_filtro(ist.at(doenca));
    p[std::string("re_gest_") + doenca] = _re_filtro(gest.at(doenca));
  }
  for (const auto& [nome, padrao] : CBO()) p["cbo_" + nome] = padrao;
  return p;
}

}  // namespace quorvel::indicators
