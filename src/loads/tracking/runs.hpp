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

#include "loads/scheduler/clock.hpp"

namespace quorvel::db {
class Connection;
}

namespace quorvel::loads {

using json = nlohmann::ordered_json;

// Opens a run ("running", the calling pid, the start message); with
// `clear_previous_log` first deletes the task's finished records (of one
// client when `clear_previous_base` is given). Returns its id, or none.
std::optional<long long> quorvel_start_execution(const std::string& tarefa, double min_interval_hours = 0,
                                                 const std::optional<Instant>& next_allowed_at = std::nullopt,
                                                 bool clear_previous_log = true, const std::string& periodo = "",
                                                 const std::string& clear_previous_base = "");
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

// The run's heartbeat: every client write also refreshes the run's
// `updated_at`, so a long run whose clients still report is not taken for
// a silent one. It first makes sure this process holds its key
// (loads/tracking/instance.hpp), and a run of this process that a recovery
// closed as interrupted while the process went on loading it runs again,
// with REOPENED_RUN_MESSAGE.
inline constexpr const char* REOPENED_RUN_MESSAGE =
    "Execucao retomada: seu processo seguia carregando quando ela foi dada como interrompida.";
void touch_run(db::Connection& c, long long id_execucao);

// SQL condition on the run `<alias>`: a recovery closed it as interrupted
// (`message_param` holds that message) while its process lives (its key
// held). Such a run is never removed with the finished ones: its process
// may still write its records.
std::string closed_while_live_sql(const std::string& alias, const std::string& message_param);

// Closes, for the given runs, every client row still running or pending and
// the runs themselves with `status` and `message` (an interrupted run).
void quorvel_close_open_runs(const std::vector<long long>& ids, const std::string& status,
                             const std::string& message);

// The update-control record (panel, report) a report key of a run loads:
// "fiscal" (Tarnel 360) is the production panel's "Resumo", the indicator
// reports their own record of the indicator panel.
struct ReportControl {
  std::string painel, report;
};
ReportControl report_control(const std::string& report);

// A load cut off between two pages (its window closed, the PEC or the own
// database gone, the page limit, an answer it could not use) ends its
// report's control that still says "running" as "error", in words that say
// it did not end and may be run again, so the pages tell no load in progress
// and the next load of the report starts at once. The stored page key and
// state stay; a control in any other status is left as it is. Never throws.
inline constexpr const char* CUT_OFF_CONTROL_PREFIX = "Carga interrompida antes do fim: ";
inline constexpr const char* CUT_OFF_CONTROL_SUFFIX = "Execute a carga novamente.";
std::string cut_off_control_message(const std::string& cause);
void quorvel_close_cut_off_control(const std::string& base, const std::string& report, const std::string& quad,
                                   const std::string& cause);

// --- ends the database did not take -------------------------------------------
// The end of a run that could not be written (the database did not answer
// while the worker closed it) is kept in this process and written again as
// soon as the database answers: the run takes the status and message its
// worker gave it, and what of it still shows as open (client rows and report
// details running or pending, and those reports' update-control records still
// running) closes as "error" with UNRECORDED_END_MESSAGE. A run whose worker
// has ended so never holds manual loads back until it counts as stale. The
// published tables and summaries are not touched. A thread of this process
// ("quorvel-run-end") retries every few seconds while ends are kept; the
// manual intake and every manual job settle them first too.
inline constexpr const char* UNRECORDED_END_MESSAGE =
    "Carga interrompida: o banco de dados ficou indisponivel e o fim foi registrado quando ele voltou.";
void remember_unrecorded_end(long long id_execucao, const std::string& status, const std::string& message,
                             bool keep_next_allowed_on_error = false);
// The run's end was written after all: nothing of it is kept any more.
void forget_unrecorded_end(long long id_execucao);
// Writes the ends kept so far; true when none is left.
bool settle_unrecorded_ends();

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
