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
//
// A key is taken for gone only when it is found free twice, a grace (5 s)
// apart: a database restart ends the lock's session too, and a live process
// takes its lock again within about a second of the database's return; a
// key held at either look, or first seen after the first, is live. So the
// call waits the grace when some open run's key is free.
//
// A running PBF stage is spared while the PBF pages count its period's load
// as live (the rule set by set_pbf_load_liveness: the client's PBF lock
// held, or a stage written within the silence limit), so a page-driven load,
// which opens no run, keeps its stage; a period a run closed by this very
// pass was loading is spared only while the lock is held.
nlohmann::ordered_json finalize_interrupted_quorvel_runs();

// SQL condition: the process key recorded in `<alias>.instancia` has its
// session advisory lock held on this database now.
std::string held_process_key_sql(const std::string& alias);

// Whether a load of the client's PBF period is live, asked on the given
// cursor; `written_counts` false when only the client's PBF lock counts.
using PbfLoadLiveness =
    std::function<bool(db::Cursor& cur, const std::string& base, const std::string& vigencia, bool written_counts)>;
void set_pbf_load_liveness(PbfLoadLiveness rule);

// SQL condition: the run row `alias` belongs to a live process now (the
// session advisory lock of the key it recorded, `instancia`, is held).
std::string live_run(const std::string& alias);

namespace detail {
// How long a key found free waits to be checked again (5 s by default).
void set_free_key_grace(std::chrono::milliseconds wait);
}  // namespace detail

}  // namespace quorvel::settings
