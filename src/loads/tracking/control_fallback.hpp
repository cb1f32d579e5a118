// Client rows rebuilt from the loads' own update-control records: for every
// eligible client and task (indicator panel, production panel, PBF) that
// has no client row in the run tables, one row of the same shape (no run
// id) whose status is derived from its reports or PBF stages.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "loads/scheduler/clock.hpp"

namespace quorvel::loads {

using json = nlohmann::ordered_json;

inline constexpr const char* CONSOLIDATION_NOT_DONE =
    "Dashboard geral publicado anteriormente; a consolidação desta carga não foi concluída.";

// The 39 reports of a complete indicator load ("geral" last).
const std::vector<std::string>& quorvel_saude_full_reports();
// The status of an indicator or production panel row from its reports.
std::string quorvel_grouped_status(const std::string& task, const json& details, const Clock& clock = system_clock());
// The status of a PBF load from its stage controls (rows of one client and period).
std::string quorvel_pbf_stages_status(const std::vector<json>& rows, const Clock& clock = system_clock());
// Marks an indicator row whose published dashboard is older than its reports
// (or than a newer team-profile attempt) and sets its status and message.
void quorvel_consolidation_check(json& row, const Clock& clock = system_clock());

std::vector<json> quorvel_control_fallback_rows(const std::set<std::pair<std::string, std::string>>& existing_keys,
                                                long long limit, const std::set<std::string>& eligible_base_variants,
                                                const Clock& clock = system_clock());

}  // namespace quorvel::loads
