// The manual generation worker: loads a list of reports of one client and
// quadrimestre through the scheduled-load route, warms each report's
// dashboard summary and, after a full load, the overall dashboard (which
// publishes the complete load), recording every step on the load tracking.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "indicators/manual/hooks.hpp"
#include "indicators/manual/page_driver.hpp"

namespace quorvel::indicators {

struct ManualRun {
  RunId run_id;
  std::string base;
  std::string client_name;
  long long population = 0;
  std::string quad;
  std::vector<std::string> reports;
  std::map<std::string, long long> limit_by_report;
  long long timeout = 1800;
  bool force_full_quad = false;
  bool finish_execution = true;
  // The load route; empty takes the engine's CARGA_AGENDADA_API_URL.
  std::string api_url;
  // Pause between pages; negative takes the engine's CARGA_MANUAL_SLEEP_SECONDS.
  double sleep_seconds = -1;
  // The production panel's readers (report `fiscal`).
  PanelReading panel;
};

// True when every step succeeded.
bool run_manual_indicator_generation(const ManualRun& run);

ProgressCallback manual_quorvel_progress_callback(const RunId& run_id, const std::string& task,
                                                  const std::string& base, const std::string& client_name,
                                                  const std::string& report);
std::string manual_report_group_label(const std::vector<std::string>& reports);
// The set of `reports` equals the full-load list.
bool is_full_load_selection(const std::vector<std::string>& reports);
// A random version-4 UUID in its canonical lower-case text form.
std::string new_generation_id();

void warm_manual_saude_geral_cache(const std::string& api_url, const std::string& base, long long population,
                                   const std::string& quad, long long timeout, bool mark_full_load_complete = false,
                                   const std::string& profile_generation_id = "");
void warm_manual_saude_report_cache(const std::string& api_url, const std::string& base, long long population,
                                    const std::string& quad, const std::string& report, long long timeout,
                                    bool full_load_pipeline = false, const std::string& profile_generation_id = "");
void warm_manual_fiscal_cache(const std::string& api_url, const std::string& base, long long population,
                              const std::string& quad, long long timeout, const std::string& generation_id);
// Asks the route to drop the load part of the team-profile snapshot of a
// full load that ended in error; failures are only logged.
void abandon_manual_full_load(const std::string& api_url, const std::string& base, const std::string& quad,
                              long long timeout, const std::string& profile_generation_id);

}  // namespace quorvel::indicators
