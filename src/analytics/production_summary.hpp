// The production summary ("Resumo de produção"): month by month, the records
// of the PEC's twelve registration and production sources, split by unit,
// team, professional and occupation and by the classification keys each
// source's table supports. The installed PEC's columns are probed on every
// report; one statement, composed from the probe and the catalogue only
// (request values are bound parameters), counts everything in the database.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/compiler.hpp"

namespace quorvel::analytics::production {

using json = nlohmann::ordered_json;

inline constexpr int MAX_MONTHS = 12;
inline constexpr std::size_t FILTER_OPTIONS_MAX = 500;
inline constexpr const char* DATA_INVALIDA = "Informe uma data válida no período do resumo de produção.";
inline constexpr const char* ORDEM_INVALIDA = "A data inicial deve ser anterior ou igual à data final.";
inline constexpr const char* PERIODO_LONGO = "O Resumo de produção permite consultar até 12 meses. Diminua o período.";
inline constexpr const char* OPCOES_DEMAIS = "Selecione até 500 opções por filtro.";
inline constexpr const char* IDENTIFICADOR_INVALIDO = "Identificador de banco inválido.";

struct Source {
  std::string key, label, group;
  std::vector<std::string> tables;
  bool identification;
};
const std::vector<Source>& SOURCES();
const std::vector<std::string>& FILTER_KEYS();
// Classification key -> title, in the order the filters are accepted.
const std::vector<std::pair<std::string, std::string>>& BREAKDOWN_LABELS();

// table -> column -> data type, for the probed tables that exist.
using ColumnMap = std::map<std::string, std::map<std::string, std::string>>;

std::string _identifier(const std::string& name);
std::string _literal(const std::string& text);
std::string _truth(const std::string& column);
std::optional<std::string> _column(const std::map<std::string, std::string>& columns,
                                   std::initializer_list<const char*> candidates);
ColumnMap _metadata(Runner& cur);

struct SourceSql {
  std::string sql;
  db::Params params;
  json capabilities;  // identification, new, updated, refusals
  std::vector<std::string> keys;
};
SourceSql _source_sql(const Source& source, const std::string& table, const ColumnMap& metadata, const Period& period,
                      const std::optional<std::vector<std::string>>& allowed_ines);

Period resolve_period(const json& start, const json& end, std::optional<std::chrono::year_month_day> today = {});
json normalize_filters(const json& filters);

struct Compiled {
  std::optional<std::string> query;
  db::Params params;
  json context;
};
Compiled compile_query(const ColumnMap& metadata, const Period& period, const json& filters = nullptr,
                       const std::optional<std::vector<std::string>>& allowed_ines = std::nullopt);

std::pair<int, std::string> _breakdown_row_order(const std::string& key, const std::string& label, long long count);
json assemble_report(const db::Rows& rows, const Period& period, const json& context, const json& filters);
json build_report(const std::string& base, const json& start = nullptr, const json& end = nullptr,
                  const json& filters = nullptr,
                  const std::optional<std::vector<std::string>>& allowed_ines = std::nullopt);

}  // namespace quorvel::analytics::production
