// Closing the load runs and controls that a restart of the load service left
// open ("running" or "pending"), as failed, in one transaction.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::settings {

inline constexpr const char* INTERRUPTED_ERROR_MESSAGE = "Execucao interrompida pelo reinicio do servico de cargas.";

// Closes every open run, client row and indicator update-control record, and
// the running PBF stage controls of the loads it closes (below), on a
// dedicated connection and returns
// {"executions": n, "clients": n, "pbf_controls": n, "orvalis_tarnel_controls": n}.
// Either everything is closed or nothing (database errors are thrown).
// Only what a live process still runs is left alone: a run whose recorded
// process key (`instancia`) has its session advisory lock held on this
// database (by any process, of this installation or another one, the caller
// included: its own runs are spared only when it opened them itself), its
// client rows, and the running controls of the reports and PBF stages such
// a run is loading now. A pid tells nothing: a process that got the pid of
// a killed one back does not keep the killed one's runs.
//
// A key is taken for gone only when it is found free twice, a grace (5 s)
// apart: a database restart ends the lock's session too, and a live process
// takes its lock again within about a second of the database's return; a
// key held at either look, or first seen after the first, is live. So the
// call waits the grace when some open run's key is free.
//
// A running PBF stage is closed only when this very pass closed a run that
// was loading its client's period (the process that ran it is gone), and
// only while `pbf_load_held` says no load of that period holds the client's
// PBF lock now (a batch of the PBF page under way). A stage no run of this
// pass was loading was not stopped by what the pass closes: a page-driven
// load, which opens no run, keeps its stage as it left it (live, or told by
// the pages as a load that did not end), and so does a stage an earlier
// closer ended or left. The rule is the caller's (the PBF area's, above this
// one), given on every call.
// std::invalid_argument when `pbf_load_held` is empty.
using PbfLoadHeld = std::function<bool(db::Cursor& cur, const std::string& base, const std::string& vigencia)>;
nlohmann::ordered_json finalize_interrupted_quorvel_runs(const PbfLoadHeld& pbf_load_held);

// SQL condition: the process key recorded in `<alias>.instancia` has its
// session advisory lock held on this database now.
std::string held_process_key_sql(const std::string& alias);

// SQL condition: the run row `alias` belongs to a live process now (the
// session advisory lock of the key it recorded, `instancia`, is held).
std::string live_run(const std::string& alias);

namespace detail {
// How long a key found free waits to be checked again (5 s by default).
void set_free_key_grace(std::chrono::milliseconds wait);
}  // namespace detail

}  // namespace quorvel::settings
