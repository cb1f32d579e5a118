// The load page protocol of the indicator load scheduler: JSON posts to the
// load service's scheduled-load route (with the load-service token), the
// reading of an answer, and the paged load of one report of one client.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loads/scheduler/clock.hpp"

namespace quorvel::loads {

using json = nlohmann::ordered_json;

inline constexpr int MAX_LOAD_PAGES = 10000;
inline constexpr int RESUMO_STALL_PAGES = 3;
inline constexpr const char* RESUMO_STALLED = "Resumo sem progresso: fontes nao concluidas apos 3 paginas sem avancar.";

// The load service stopped answering (connection refused or reset): the run
// ends, told in the stop's words (the cut's words for
// indicators::SERVICE_STOPPED_CAUSE) on the run, its client row, the report's
// detail and its control, as the service's own stop tells them; the driver's
// own text, with the service's address, goes to the output only.
class ServiceUnavailable : public std::runtime_error {
public:
  ServiceUnavailable();
};

// One POST; a later page refused because its load may not write (closed,
// taken over by another load, a key the report does not know) throws
// indicators::LoadTaken in the answer's words; any other non-2xx answer throws the reason its body gives (its
// `message`), else "HTTP <code>: <body>"; a body that is not JSON
// "Resposta nao JSON: <first 500 characters>".
json post_json(const std::string& api_url, const json& payload, long long timeout_seconds);
long long response_int(const json& response, const std::vector<std::string>& keys, long long fallback = 0);
std::string response_control_status(const json& response);
long long request_statement_timeout_ms(long long timeout_seconds);
void ensure_execution_window(const std::string& window, const Clock& clock);

struct PagedLoad {
  std::string api_url, base;
  long long population = 0;
  std::string quad, report;
  long long limit = 0;
  long long timeout = 1800;
  double sleep_seconds = 0;
  std::string execution_window;
  std::function<void(const json&)> progress_callback;
  bool full_load_pipeline = false;
  std::string profile_generation_id;
  // The load's key, sent with every page (indicators/engine/load_end.hpp).
  std::string load_key;
};
// Pages until the report is done; throws on any failure. The result holds
// pages, rows, last_id, elapsed, state and blocked_competencias.
json run_incremental(const PagedLoad& load, const Clock& clock);
std::string processed_message(const std::string& label, const json& stats);

}  // namespace quorvel::loads
