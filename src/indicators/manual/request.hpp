// The intake of a manual generation (action "gerar_indicador" on the
// scheduled-load route): validation, client lookup, report selection, page
// sizes and timeout, the run records of the load tracking, and the hand-over
// to the manual generation pool.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "indicators/manual/page_driver.hpp"
#include "platform/http_router.hpp"

namespace quorvel::indicators {

inline constexpr long long MANUAL_TIMEOUT_MIN = 30;
inline constexpr long long MANUAL_TIMEOUT_MAX = 3600;
inline constexpr long long MANUAL_LIMIT_MAX = 100000;

// A choice that selects no report: "Indicador invalido para disparo manual.".
class InvalidManualChoice : public std::invalid_argument {
public:
  InvalidManualChoice() : std::invalid_argument("Indicador invalido para disparo manual.") {}
};

inline constexpr const char* MANUAL_LIMIT_INVALIDO = "Limite inválido: informe o número de linhas por página.";
inline constexpr const char* MANUAL_TIMEOUT_INVALIDO = "Tempo limite inválido: informe o número de segundos.";

// A page size or timeout of a manual generation as the request gives it:
// none (the default applies) when it is missing, null, false, a blank text,
// or a whole number of 0 or below; otherwise the whole number (10, 10.0,
// "10" and "10.0" alike; one beyond 64 bits is the largest one). Anything
// else (true, a fraction such as 1.5 or "1.5", an exponent text such as
// "1e2", a text that is no number, a list or object that is not empty):
// std::invalid_argument(refusal_text).
std::optional<long long> manual_request_number(const nlohmann::ordered_json& body, const char* key,
                                               const char* refusal_text);

// The page size of each selected report (the request's `limit`, else the
// report's own, at most MANUAL_LIMIT_MAX) and the timeout in seconds (the
// request's `timeout`, else `default_timeout`, within MANUAL_TIMEOUT_MIN and
// MANUAL_TIMEOUT_MAX). std::invalid_argument for a value that is no number.
struct ManualPaging {
  std::map<std::string, long long> limits;
  long long timeout = 0;
};
ManualPaging manual_paging(const nlohmann::ordered_json& input, const std::vector<std::string>& reports,
                           long long default_timeout);

struct ManualClientInfo {
  std::string base;      // "_" + bare base
  std::string base_key;  // bare base
  std::string nome;
  long long populacao = 0;
  std::string co_ibge;   // digits only
  bool ativo = true;
};

// The ordered selection of an indicator choice; throws InvalidManualChoice.
std::vector<std::string> manual_report_selection(const nlohmann::ordered_json& report);
// The client of a base; throws BaseInvalida, std::invalid_argument("Base invalida") and database errors.
ManualClientInfo manual_generation_client_info(const nlohmann::ordered_json& base);
// "orvalis_360" for the indicator panel's report keys, else "tarnel_360".
std::string painel_por_report(const std::string& report);
// Whether a run of the task for this client and quadrimestre is still running.
bool manual_generation_running(const std::string& task, const std::string& base, const std::string& quad);
// Whether a live load holds one of the reports (the update-control records
// their loads write, of any quadrimestre of the client) whose load's first
// page refuses a held report, as that page judges it (load_in_progress): the
// paged loads (not the production panel's generation, the integral follow-up
// or the per-person special loads, which take the report over); the intake
// refuses the generation then in LOAD_IN_PROGRESS_MESSAGE's words.
bool manual_report_load_under_way(const std::string& base, const std::vector<std::string>& reports);

// The request; never throws. `panel` goes to the worker for report `fiscal`.
http::Response handle_manual_indicator_generation(const nlohmann::ordered_json& input, const PanelReading& panel = {});

}  // namespace quorvel::indicators
