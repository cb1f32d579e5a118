// Closing the load runs and controls that a restart of the load service left
// open ("running" or "pending"), as failed, in one transaction.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::settings {

inline constexpr const char* INTERRUPTED_ERROR_MESSAGE = "Execucao interrompida pelo reinicio do servico de cargas.";

// Closes every open run, client row, PBF stage control and indicator
// update-control record on a dedicated connection and returns
// {"executions": n, "clients": n, "pbf_controls": n, "orvalis_tarnel_controls": n}.
// Either everything is closed or nothing (database errors are thrown).
// Runs opened by the process `keep_pid` (a live load service whose queued
// manual loads are still to come) and their client rows are left alone.
nlohmann::ordered_json finalize_interrupted_quorvel_runs(std::optional<long long> keep_pid = std::nullopt);

}  // namespace quorvel::settings
