// The professional time-sheet report ("Relatório de ponto"): for one client
// and one calendar month, each professional's production per day rebuilt from
// the PEC's fact tables, the distinct citizens per day and in the month, the
// breakdowns the user picks and the values of the report's filters. It only
// shows counts: no nominal list, search, record detail or export.
#pragma once

#include <functional>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "timesheet/sources.hpp"
#include "timesheet/summary.hpp"

namespace quorvel::timesheet {

using json = nlohmann::ordered_json;

inline constexpr std::string_view SO_QUANTIDADES = "A lista e a busca nominal não estão disponíveis no Relatório de ponto.";
inline constexpr std::string_view MODO_INVALIDO = "Tipo de visualização do ponto inválido.";
inline constexpr std::string_view UM_MES = "O relatório de ponto consulta um mês por vez.";
inline constexpr std::string_view MES_INVALIDO = "Informe um mês válido para o relatório de ponto.";
inline constexpr std::string_view SEM_FILTRO_PACIENTE = "O filtro de paciente não está disponível no Relatório de ponto.";
inline constexpr std::string_view MODULO = "inteligencia_aps";
inline constexpr int STATEMENT_TIMEOUT_MS = 90000;

// The month of the bounds (both in one month; none: the current month).
Month resolve_month(const json& start = nullptr, const json& end = nullptr);
Filters normalize_filters(const json& raw);

struct ReportArgs {
  json start;
  json end;
  json filters;
  json dimensions;
  json search = "";
  json mode = "production";
  bool include_catalog = true;
  std::optional<std::vector<std::string>> allowed_ines;
  bool table_only = false;
  // page, page_size, sort, direction and known_total are taken for uniformity
  // with the other analytics views and change nothing.
};
json build_report(std::string_view base, const ReportArgs& args);

struct OptionsArgs {
  json dimension;
  json start;
  json end;
  json filters;
  json term = "";
  std::optional<std::vector<std::string>> allowed_ines;
};
json build_filter_options(std::string_view base, const OptionsArgs& args);

// The time sheet's own entry of the analytics view catalogue.
json ponto_catalog_entry();
// The whole analytics view catalogue, which the report answers; the
// analytics area installs its catalogue here (without it, only the time
// sheet's own entry).
void set_view_catalog(std::function<json()> catalogue);
json view_catalog();

}  // namespace quorvel::timesheet
