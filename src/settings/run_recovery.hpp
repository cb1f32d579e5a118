// Closing the load runs and controls that a restart of the load service left
// open ("running" or "pending"), as failed, in one transaction.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::settings {

inline constexpr const char* INTERRUPTED_ERROR_MESSAGE = "Execucao interrompida pelo reinicio do servico de cargas.";

// Closes every open run, client row, PBF stage control and indicator
// update-control record on a dedicated connection and returns
// {"executions": n, "clients": n, "pbf_controls": n, "orvalis_tarnel_controls": n}.
// Either everything is closed or nothing (database errors are thrown).
// Only what a live process still runs is left alone: a run whose recorded
// process key (`instancia`) has its session advisory lock held on this
// database (by any process, of this installation or another one, the caller
// included: its own runs are spared only when it opened them itself), its
// client rows, and the running controls of the reports and PBF stages such
// a run is loading now. A pid tells nothing: a process that got the pid of
// a killed one back does not keep the killed one's runs.
nlohmann::ordered_json finalize_interrupted_quorvel_runs();

// SQL condition: the run row `alias` belongs to a live process (the session
// advisory lock of the key it recorded, `instancia`, is held on this database).
std::string live_run(const std::string& alias);

}  // namespace quorvel::settings
