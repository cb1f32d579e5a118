// Load run records: one row of carga_quorvel_execucoes per run and one row of
// carga_quorvel_clientes per client inside a run, with one report detail per
// report key in `detalhes`. Every operation runs in one transaction of its
// own and never throws: a failure rolls back, prints one line and returns
// the neutral result. The connection of an operation serves the next one
// that comes within a short idle limit and is closed after it.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "indicators/engine/load_end.hpp"
#include "loads/scheduler/clock.hpp"

namespace quorvel::db {
class Connection;
}

namespace quorvel::loads {

using json = nlohmann::ordered_json;

// Opens a run ("running", the calling pid, the start message); with
// `clear_previous_log` first deletes the task's finished records (of one
// client when `clear_previous_base` is given). Returns its id, or none.
// The end of a run is one close, whoever ends it (its own worker, its
// process's stop, the kept end, the load worker after a runner, the
// supervisor, a stopping load service): in one transaction, the run row and
// whatever of the run still shows as open (close_what_the_run_left: its client
// rows and report details, the update controls and PBF stages it held, a full
// load's team-profile freeze), and when the own database cannot take it the
// whole close is kept and written once it is back (remember_unrecorded_end).

std::optional<long long> quorvel_start_execution(const std::string& tarefa, double min_interval_hours = 0,
                                                 const std::optional<Instant>& next_allowed_at = std::nullopt,
                                                 bool clear_previous_log = true, const std::string& periodo = "",
                                                 const std::string& clear_previous_base = "");
// The run's end by its worker: the run takes `status` and `message`, what it
// left open closes with `message` (in the cut's words for it); a run closed
// already (by its process's stop, a recovery) keeps its close (touch_run).
void quorvel_finish_execution(const std::optional<long long>& id_execucao, const std::string& status,
                              const std::string& message = "", bool keep_next_allowed_on_error = false);
std::set<std::string> quorvel_attempted_bases_in_window(const std::vector<std::string>& tarefas, Instant window_start,
                                                        Instant window_end);

void quorvel_client_start(const std::optional<long long>& id_execucao, const std::string& tarefa,
                          const std::string& base, const std::string& nome,
                          const std::string& message = "Cliente em execucao");
void quorvel_client_report(const std::optional<long long>& id_execucao, const std::string& tarefa,
                           const std::string& base, const std::string& nome, const std::string& report,
                           const std::string& status, const std::string& message = "",
                           const std::optional<double>& duration_seconds = std::nullopt, const std::string& phase = "");
void quorvel_client_finish(const std::optional<long long>& id_execucao, const std::string& tarefa,
                           const std::string& base, const std::string& nome, const std::string& status,
                           const std::string& message = "",
                           const std::optional<double>& duration_seconds = std::nullopt);

// The text a run record (and so the load board) shows for a failure `e`:
// the user's text of db::user_error_text, the detail logged under `what`.
std::string run_failure_text(const std::exception& e, const std::string& what);

// Writes `line` followed by the text of `e` on the output, unless `e` is the
// own database away: that is counted by the process's outage notice, which
// tells it once when it begins and once when it ends.
void say_failure(const std::string& line, const std::exception& e);

// The run's heartbeat and the fence of every write of its progress (its
// client rows and report details, its end by its worker, its kept end): the
// first statement of the write's transaction refreshes the run's
// `updated_at` only while the run is still "running", and so takes the run
// row's lock, which every close takes first too (close_what_the_run_left):
// no close lands between it and the commit. A run that has ended (closed by
// its worker, its process's stop, a recovery, the stale check) answers false
// and logs one warning, "Registro recusado: a execucao <id> ja foi encerrada;
// <what> fica sem efeito."; the caller then writes nothing. A close is final:
// nothing written after it opens the run again. It first makes sure this
// process holds its key (loads/tracking/instance.hpp).
bool touch_run(db::Connection& c, long long id_execucao, const std::string& what);

// SQL condition on the run `<alias>`: a recovery closed it as interrupted
// (`message_param` holds that message) while its process lives (not judged
// ended, settings::ended_run_sql). Such a run is never removed with the finished ones while that
// process lives: it is what that process's load is told by.
std::string closed_while_live_sql(const std::string& alias, const std::string& message_param);

// Removes the task's finished runs before a new one starts: all of them
// (with no client row still open), or only the client rows of `base` (and
// the runs they leave empty). A run closed while its process lives stays.
void clear_previous_runs(db::Connection& c, const std::string& task, const std::string& base);

// Closes the given runs that are still open (an interrupted run) with
// `status` and `message`, with what they left open: client rows and details
// with `message`, the controls, PBF stages and team-profile freeze in the
// cut's words for `cause` (none: `message`). A run that has ended keeps its
// end. With `its_process_ends` the runs are this process's own and it leaves
// right after (close_what_the_run_left).
void quorvel_close_open_runs(const std::vector<long long>& ids, const std::string& status,
                             const std::string& message, const std::string& cause = "",
                             bool its_process_ends = false);

// The cause a load stopped by the stop of the load service (or of its
// runner) is told with, and the words its run then shows.
using indicators::SERVICE_STOPPED_CAUSE;
std::string service_stopped_message();

// The cut's words, shared with the
// manual generation's driver (indicators/engine/load_end.hpp).
using indicators::CUT_OFF_CONTROL_PREFIX;
using indicators::CUT_OFF_CONTROL_SUFFIX;
using indicators::cut_off_control_message;

// --- ends the database did not take -------------------------------------------
// The end of a run that could not be written (the database did not answer
// while the worker closed it) is kept in this process and written again as
// soon as the database answers: the run takes the status and message its
// worker gave it, and what of it still shows as open (client rows and report
// details running or pending, and those reports' update-control records still
// running) closes as "error" with UNRECORDED_END_MESSAGE. A run whose worker
// has ended so never holds manual loads back until it counts as stale. A run
// closed meanwhile by anyone else keeps that close: its kept end then changes
// nothing (touch_run) and is forgotten. The published tables and summaries
// are not touched. A thread of this process
// ("quorvel-run-end") retries every few seconds while ends are kept; the
// manual intake and every manual job settle them first too.
inline constexpr const char* UNRECORDED_END_MESSAGE =
    "Carga interrompida: o banco de dados ficou indisponivel e o fim foi registrado quando ele voltou.";
// What the controls and PBF stages such a run left running then say, in the
// cut's words (cut_off_control_message).
inline constexpr const char* UNRECORDED_END_CAUSE = "o banco de dados ficou indisponivel";
void remember_unrecorded_end(long long id_execucao, const std::string& status, const std::string& message,
                             bool keep_next_allowed_on_error = false);
// The run's end was written after all: nothing of it is kept any more.
void forget_unrecorded_end(long long id_execucao);
// Writes the ends kept so far, each within RUN_END_WRITE_BOUND (an end the
// bound cut stays kept); true when none is left. Once the stop of the retry
// thread began it writes no more.
inline constexpr std::chrono::seconds RUN_END_WRITE_BOUND{5};
bool settle_unrecorded_ends();
// Before a process that kept ends leaves: tries again until none is left or
// `limit` has passed (then says so; the load worker closes the process's
// runs once the database is back); true when none is left.
bool settle_unrecorded_ends_within(std::chrono::milliseconds limit);
// At a program's stop, after its last settle: ends the retry thread and
// waits until it has left. The ends still kept stay (the load worker closes
// the runs of an ended process, a next start in this process retries them).
void stop_retrying_unrecorded_ends();

// Closes, on `c` (the caller's transaction), what run `id_execucao` left
// open: its report details and client rows still running or pending
// ("error" with `message`), the update-control records of those reports (and
// those its loads still hold for a report whose detail ended in error before
// the control did), every update-control record still "running" under the
// key of one of its loads (indicators::load_key_run_sql: a first page that
// began its control and never answered included), the production summary's form controls of a production
// run's clients and year begun since the run began (unless the client's
// production lock is held now, but with `its_process_ends`), and
// the PBF stages of its PBF clients' period it leaves unfinished: the ones
// still running, or else the first one it put back to pending and never
// began, and the team-profile freeze a full Orvalis 360 load of a client of
// the run made since it began, unless another live load of that client and
// period runs (its load part removed, the applied profiles kept), all in the
// cut's words for `cause`. Another run's load is live unless it is judged
// ended (live_load_sql): a load whose key's session the server just cut is
// still live, and its controls and freeze stay. A PBF stage whose client's
// PBF lock is held now stays, unless `its_process_ends` (the run's process,
// which holds it, is leaving now); a stage already closed keeps its words.
// It takes the run row's lock first (see touch_run); the run row's end itself
// is the caller's. Answers how many rows of each kind it closed.
struct LeftClosed {
  long long clients = 0;          // client rows (with their report details)
  long long update_controls = 0;  // report update controls and team-profile freezes
  long long pbf_stages = 0;
  long long production_controls = 0;  // the production summary's form controls
};
LeftClosed close_what_the_run_left(db::Connection& c, long long id_execucao, const std::string& message,
                                   const std::string& cause);
LeftClosed close_what_the_run_left(db::Connection& c, long long id_execucao, const std::string& message,
                                   const std::string& cause, bool its_process_ends);

// The runs a process that has ended (a child of the load worker, reaped)
// left open close as soon as the database answers, whatever its exit code:
// each open run of that pid whose process key nobody holds, with what it
// left open (close_run_of_ended_process). A run whose key is held belongs to a
// live process that got the pid (on another machine, say) and stays. The
// child's end is known by its reaping, so its runs are not waited on for the
// silence of its sign of life: a free key is all that is asked of them.
// Throws what the database throws.
inline constexpr const char* ENDED_PROCESS_MESSAGE =
    "Execucao interrompida: o processo da carga terminou sem registrar o fim.";
inline constexpr const char* ENDED_PROCESS_CAUSE = "o processo da carga terminou sem registrar o fim";
struct EndedProcessRuns {
  std::vector<long long> closed, live;
};
EndedProcessRuns close_runs_of_ended_process(long pid);
// The close of one run whose process has ended, on `c` (the caller's
// transaction): what it left open (close_what_the_run_left, in
// ENDED_PROCESS_CAUSE's words) and the run itself, "error" with
// ENDED_PROCESS_MESSAGE unless it has ended already; with
// `partial_with_a_success` (the sweep of silent runs) "partial" when one of
// its clients succeeded.
void close_run_of_ended_process(db::Connection& c, long long id_execucao, bool partial_with_a_success = false);

// SQL condition on `c`'s database: the run row `alias` is of a live load
// (settings::live_load_sql, judged as processes of old where the signs of
// life have no table); "false" where runs record no process key.
std::string live_load_sql(db::Connection& c, const std::string& alias);
// Its other side: the run row `alias` is judged ended (settings::ended_run_sql);
// "FALSE" where runs record no process key (none can be told ended).
std::string ended_load_sql(db::Connection& c, const std::string& alias);
// Whether public.<table> has the column, on `c`'s database.
bool column_present(db::Connection& c, const char* table, const char* column);

// SQL of a client row's `detalhes` with every report still running or
// pending set to "error" with the message of `message_param` and finished now.
std::string closed_details_sql(const std::string& message_param);

// The merge of one report detail (no database): the stored entry (a record,
// a JSON text or anything else) with the call's status, message and phase at `now`.
json report_detail(const json& existing_detail, const std::string& status, const std::string& message,
                   const std::string& phase, Instant now);
std::optional<Instant> parse_quorvel_datetime(const json& value);
std::optional<double> epoch_from_value(const json& value);
json json_dict(const json& value);

namespace detail {
// The pause of the retry thread between two attempts (3 s by default).
void set_unrecorded_end_pause(std::chrono::milliseconds pause);
// How many ends are kept.
size_t unrecorded_end_count();
// How long a record connection stays open unused (2 s by default).
void set_record_connection_idle_limit(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace quorvel::loads
