// The analytics report, record-detail and filter-option entry points: pick
// the view, narrow it to the user's teams, resolve and check the period,
// borrow one read-only PEC session of the client, run every statement of
// the request on it within the request's time budget and give it back.
#pragma once

#include <chrono>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/queries.hpp"
#include "platform/worker_pool.hpp"

namespace quorvel::pec {
class Emprestada;
}

namespace quorvel::analytics {

// Time a whole analytics request may spend on the PEC, across its statements.
inline constexpr int REQUEST_BUDGET_MS = 120000;

// The deadline of the PEC statements of a request's work: its budget from
// now, or a moment before the time its caller stops waiting (the thread's
// database deadline), whichever comes first; the PEC is told it as each
// statement's timeout, so a slow PEC ends the statement itself and leaves
// nothing waiting there.
std::chrono::steady_clock::time_point work_deadline();
// The statement timeout of a statement that must end by `deadline`: the time
// left, at least 1 ms and at most STATEMENT_TIMEOUT_MS.
int statement_timeout_until(std::chrono::steady_clock::time_point deadline);
inline constexpr int DIMENSIONS_MAX = 30;
inline constexpr const char* MODULO = "inteligencia_aps";
inline constexpr const char* MUITAS_DIMENSOES = "Escolha no máximo 30 dimensões.";
inline constexpr const char* PONTO_SO_QUANTIDADES =
    "O Relatório de ponto apresenta apenas quantidades; use os filtros do relatório.";
inline constexpr const char* PONTO_SEM_FICHAS =
    "O Relatório de ponto apresenta apenas quantidades, sem fichas individuais.";
inline constexpr const char* RESUMO_SEM_FICHAS =
    "O resumo de produção apresenta registros agregados por tipo de ficha.";
inline constexpr const char* RELATORIO_INDISPONIVEL = "Relatório não disponível nesta instalação.";

struct ReportRequest {
  json view = "atendimento";
  json start, end, filters, dimensions;
  std::string search;
  json page = 1;
  json page_size = PAGE_SIZE_DEFAULT;
  std::string sort;
  std::string direction = "desc";
  bool include_catalog = true;
  std::vector<std::string> escolas_pactuadas;
  std::optional<std::vector<std::string>> allowed_ines;
  std::string mode = "production";
  bool table_only = false;
  json known_total;
};

// The reports that other services answer: the time-sheet report ("ponto")
// and the production summary ("resumo_producao"). Filled by the program's
// composition; unset, such a request is refused.
struct DelegatedReports {
  std::function<json(const std::string& base, const ReportRequest&)> ponto_report;
  std::function<json(const std::string& base, const json& dimension, const json& start, const json& end,
                     const json& filters, const json& term, const std::optional<std::vector<std::string>>& allowed)>
      ponto_options;
  std::function<json(const std::string& base, const ReportRequest&)> resumo_report;
};
void set_delegated_reports(DelegatedReports reports);

// The client's PEC session for analytics (module "inteligencia_aps", the
// statement timeout of the analytics queries). Refuses a session that is
// not read-only.
std::unique_ptr<pec::Emprestada> connect(const std::string& base, const json& config);
// Runs `work` on one borrowed analytics PEC session of the client, within
// one request's time budget, and gives the session back on every path.
void with_session(const std::string& base, const std::function<void(Runner&)>& work);
// The normalised view key (trimmed, lower case; "" for absent or false).
std::string view_key(const json& view);

json build_report(const std::string& base, const ReportRequest& request);
json build_detail(const std::string& base, const json& view, const json& record_id,
                  const std::optional<std::vector<std::string>>& allowed_ines = std::nullopt);
json build_filter_options(const std::string& base, const json& view, const json& dimension, const json& start,
                          const json& end, const json& filters, const json& term = "",
                          const std::optional<std::vector<std::string>>& allowed_ines = std::nullopt);
// The filter options of several dimensions of one view in one answer
// ({"status": true, "options_by_dimension": {key: [options]}}), read with as
// few statements as the view allows.
json build_filter_options_of(const std::string& base, const json& view, const std::vector<std::string>& dimensions,
                             const json& start, const json& end, const json& filters,
                             const std::optional<std::vector<std::string>>& allowed_ines = std::nullopt);

// The pool the analytics work runs on (16 threads of its own, so that page
// requests never wait behind long PEC queries).
worker_pool::Pool& analytics_pool();

// Test hook: sees every statement the entry points run.
void set_statement_observer(std::function<void(const std::string&, const db::Params&)> observer);

}  // namespace quorvel::analytics
