// Closing the load runs and controls that a restart of the load service left
// open ("running" or "pending"), as failed, in one transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::settings {

inline constexpr const char* INTERRUPTED_ERROR_MESSAGE = "Execucao interrompida pelo reinicio do servico de cargas.";

// What the close of one run's end changed: its client rows, the report
// update controls (team-profile freezes included), the PBF stages and the
// production summary's form controls it held.
struct RunLeftClosed {
  std::int64_t clients = 0;
  std::int64_t update_controls = 0;
  std::int64_t pbf_controls = 0;
  std::int64_t production_controls = 0;
};
// Closes, on the given connection (the caller's transaction), what run
// `id_execucao` left open, with `message` for its client rows; the run row is
// the caller's.
using RunClose = std::function<RunLeftClosed(db::Connection& c, long long id_execucao, const std::string& message)>;

// Closes every open run that no live process runs, each through `close_run`
// (which closes what the run held: its client rows, the update controls and
// PBF stages it was loading, a full load's team-profile freeze), then the
// update-control records still running that no live run is loading (a
// control with no run behind it), on a dedicated connection, and returns
// {"executions": n, "clients": n, "pbf_controls": n, "orvalis_tarnel_controls": n,
// "producao_controls": n} counted from what was closed: `orvalis_tarnel_controls`
// the rows of `orvalis_360_controle` (both panels' update controls, the
// team-profile freezes among them), `producao_controls` apart, the rows of
// the production summary's `producao_resumo_controle`. Either everything is closed or nothing
// (database errors are thrown). Runs and their client rows get
// INTERRUPTED_ERROR_MESSAGE, and so do the controls with no run behind them.
// Only what a live process still runs is left alone: a run whose recorded
// process key (`instancia`) has its session advisory lock held on this
// database, or whose process still has a session on it (ended_run_sql; any
// process, of this installation or another one, the caller
// included: its own runs are spared only when it opened them itself), its
// client rows, and the running controls of the reports such a run is loading
// now. A pid tells nothing: a process that got the pid of a killed one back
// does not keep the killed one's runs.
//
// A run is closed only when ended_run_sql's judgement holds for it at a
// second look: its key was found free at a first one and, a wait later, is
// free again while its process has given no sign of life for
// PROCESS_SILENT_SECONDS (the call waits until that can be so for every key
// found free, at most that long; no wait for a process silent long ago). A
// key of a process that records no sign of life is taken for gone when it is
// found free twice, a grace (5 s) apart: a database restart ends the lock's
// session too, and a live process takes its lock again within about a second
// of the database's return; a key held at either look, or first seen after
// the first, is live.
//
// The close is the load area's (above this one), given on every call.
// std::invalid_argument when `close_run` is empty.
nlohmann::ordered_json finalize_interrupted_quorvel_runs(const RunClose& close_run);

// SQL condition: the process key recorded in `<alias>.instancia` has its
// session advisory lock held on this database now.
std::string held_process_key_sql(const std::string& alias);

// The key of the session advisory lock a session of the own database holds,
// shared, while it works for a load of run `id_execucao` (a load page, from
// its claim of the report's page lock to its end): while one is held, the
// process that recorded the run lives whatever became of its key's session
// (the server may end that one alone), so none of its runs is judged ended.
// The run's number, negative: process keys are positive.
long long run_page_lock_key(long long id_execucao);
// Marks the session of `conn` as working for a load of run `id_execucao`: it
// takes that run's page lock (run_page_lock_key), shared, and commits; the
// session holds it until it lets it go (a pool's reset does) or ends. Every
// session a load keeps open for its work (a load page's connection, the
// client's load lock, a stage's batch) carries it.
void hold_run_page_lock(db::Connection& conn, long long id_execucao);

// SQL condition: the session advisory lock of the key the run row `alias`
// recorded (`instancia`) is held now. A held key is a live process, but a
// free one is not an ended process: a live process's lock is free for a
// moment whenever the server ends its session. Whether a load has ended is
// ended_run_sql's judgement, and whether it lives live_load_sql's: this is
// only for a caller that knows the process ended by other means (the load
// worker that reaped its child) and asks whether a run it matched is of
// another process that holds its key.
std::string live_run(const std::string& alias);

// The sign of life of the processes that open runs: a row per process key
// (`instancia` BIGINT PRIMARY KEY, `visto_em` TIMESTAMPTZ), written with the
// server's clock every second by the thread that keeps the key's lock, on the
// lock's own session (loads/tracking/instance.hpp). The table is the load
// tracking's (loads/tracking/schema.hpp).
inline constexpr const char* PROCESS_SIGNS_TABLE = "carga_quorvel_processos";

// How long a process may go without a sign of life and still be taken for
// live. The keeping thread writes one every second: a cut of its session by
// the server (an operator, a pooler, idle_session_timeout, a network cut)
// frees the key for the moment until the next look, about a second, and the
// sign written just before stays fresh meanwhile; a database restart stops
// the signs, and the bound counts from the server's start as well, so the
// process has the whole bound after the return to write again (it does at
// its first look, within about a second of it). 15 s is that second many
// times over, with room for a look delayed by a busy server or machine,
// while a killed process is told ended within it. A live process that
// cannot reach a server that is up (a network cut between the two) cannot be
// told from a dead one by anything the server sees: after the bound it is
// judged ended, and live again as soon as it reaches the database, since the
// sign is written at its first look (its runs' rows are judged again then).
inline constexpr int PROCESS_SILENT_SECONDS = 15;

// SQL condition: the process that opened the run row `alias` has ended, so
// nothing of the run is under way whatever its rows still say (its close
// could not be written: the own database was away when it stopped, or it was
// killed). The one judgement of a load's end, by the key the run recorded
// (`instancia`) and on evidence a live process cannot give: nobody holds the
// key's lock now, no session of the process works for a load of its runs
// (run_page_lock_key), no session of the process stands on the server at all
// (each carries its key in its application name, db::PROCESS_MARK: a process
// frozen between two pages whose key's session the server ended still has
// them), and the process gave no sign of life (PROCESS_SIGNS_TABLE)
// for PROCESS_SILENT_SECONDS while the server was up all that time. A
// process that records no sign of life (of an older build) is judged by one
// look at its free key, the database up and the run silent for longer than
// it takes to hold its key again after a restart of the database or a cut of
// its session (ENDED_PROCESS_GRACE_SECONDS). A run that recorded no key
// cannot be told ended this way. What the server shows of the processes is
// read once for the statement, however many rows it judges. Needs PROCESS_SIGNS_TABLE
// (runs_judged_by_process). Read-only: the close itself is the next start's
// recovery, which closes a run only on this judgement.
inline constexpr int ENDED_PROCESS_GRACE_SECONDS = 5;
std::string ended_run_sql(const std::string& alias);
// The same judgement where PROCESS_SIGNS_TABLE may be missing (a database of
// an older schema, `signs_known` false): every process is then judged as one
// that records no sign of life.
std::string ended_run_sql(const std::string& alias, bool signs_known);

// SQL condition: the run row `alias` is of a live load, the one judgement's
// other side: it recorded a process key and is not judged ended
// (ended_run_sql). A run that recorded no key cannot be told live this way.
// The close of another run leaves what such a load holds alone.
std::string live_load_sql(const std::string& alias, bool signs_known);

// What a row of a load whose process has ended shows while its close is not
// written yet (the board's runs and client rows, the pages' load controls).
inline constexpr const char* ENDED_PROCESS_DISPLAY_MESSAGE =
    "Execucao interrompida: o processo da carga terminou sem registrar o fim; exibida como interrompida.";

// True when the own database keeps its runs so that a load control can be
// tied to the run that began it and judged by its process: the run and
// client-row tables are there, the runs record their process key and the
// processes' signs of life have their table.
bool runs_judged_by_process(db::Cursor& cur);

// The aliases of the run (`carga_quorvel_execucoes`) and of its client row
// (`carga_quorvel_clientes`) that `run_match` of control_of_ended_run_sql names.
inline constexpr const char* HOLDER_RUN = "holder_run";
inline constexpr const char* HOLDER_CLIENT = "holder_client";

// SQL condition: a load control still "running" of client `base_sql` (with or
// without its leading underscores), begun at `started_sql`, was begun by a
// run whose process has ended (ended_run_sql), so nothing of it is under way
// whatever the control says. The run that began it is the latest run with a
// client row of that client matching `run_match` (its period, the report its
// client row loads) that was open when the control began: begun by then and
// not finished before. A control no run began (none matches) is not told
// ended. Needs runs_judged_by_process. Read-only.
std::string control_of_ended_run_sql(const std::string& base_sql, const std::string& started_sql,
                                     const std::string& run_match);
// SQL condition: such a control was begun by a run (the same match), so its
// load is judged by that run's process.
std::string control_of_a_run_sql(const std::string& base_sql, const std::string& started_sql,
                                 const std::string& run_match);

// SQL expression: the report key under which a run's client row records the
// load of the report control `alias` (an `orvalis_360_controle` row): its
// report, except the production panel's "Resumo", loaded by the Tarnel 360
// step "fiscal".
std::string control_detail_key_sql(const std::string& alias);

// A load control row (as read, with "status", "message", "finished_at" and
// "updated_at") shown as interrupted because its run's process has ended:
// "error" in ENDED_PROCESS_DISPLAY_MESSAGE's words, finished at its last
// write. Nothing is written; the close is the next start's recovery.
void show_as_ended(nlohmann::ordered_json& row);

namespace detail {
// How long a key found free waits to be checked again (5 s by default).
void set_free_key_grace(std::chrono::milliseconds wait);
}  // namespace detail

}  // namespace quorvel::settings
