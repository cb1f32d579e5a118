/*
 * Keeps one row per client of a run in step with the progress of its load. The start, report and
 * finish writes are upserts, so a report or finish that comes without an earlier start still
 * leaves a row. They all go through write, which commits on a connection it asks for itself, so a
 * row written here does not depend on the outcome of the load's own transactions. The entries per
 * report gather in the detalhes column, which the start and finish writes leave as it is.
 */
#include "loads/runners/bookkeeping.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "loads/scheduler/clock.hpp"
#include "loads/tracking/runs.hpp"

namespace quorvel::loads {

namespace {

// The run's heartbeat and one statement, committed together, only while the
// run still runs (touch_run; `what` names the write a closed run refuses).
void write(long long run_id, const std::string& what, const std::string& sql, const db::Params& params) {
  auto conn = db::connect();
  // A false from touch_run skips the statement and is not passed on, so callers cannot tell a
  // refused write from a done one.
  if (touch_run(*conn, run_id, what)) conn->exec(sql, params);
  conn->commit();
}

}  // namespace

// Any other word, such as "running" or "pending", gives false, and manual_client_report then sets
// no end time for it.
bool finishing_status(const std::string& status) {
  return status == "success" || status == "error" || status == "ignored" || status == "skipped" ||
         status == "partial";
}

// A second start of the same client in the run reuses its row: the start time is set anew and the
// old end is cleared.
void manual_client_start(long long run_id, const std::string& task, const std::string& base, const std::string& name,
                         const std::string& message) {
  if (run_id == 0) return;
  write(run_id, "o inicio do cliente " + base,
        "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, started_at, "
        "updated_at, finished_at) VALUES ($1, $2, $3, $4, 'running', $5, now(), now(), NULL) "
        "ON CONFLICT (id_execucao, base) DO UPDATE SET tarefa = EXCLUDED.tarefa, nome = EXCLUDED.nome, "
        "message = EXCLUDED.message, status = 'running', started_at = now(), finished_at = NULL, updated_at = now()",
        {run_id, task, base, name, message});
}

// Stores the status twice: on the row itself, as the client's latest state, and inside detalhes
// under the report's name.
void manual_client_report(long long run_id, const std::string& task, const std::string& base, const std::string& name,
                          const std::string& report, const std::string& status, const std::string& message) {
  if (run_id == 0) return;
  const std::string now = to_iso_seconds(system_clock().current());
  nlohmann::ordered_json detail{{"status", status}, {"message", message}, {"updated_at", now}};
  if (status == "running") detail["started_at"] = now;
  const bool final = finishing_status(status);
  if (final) detail["finished_at"] = now;
  // The || merge works on top-level keys: entries of other reports stay, while this report's
  // object is replaced whole. The row's finished_at follows the status: a finishing one sets it,
  // "running" clears it, and any other word keeps what was there.
  write(run_id, "a etapa " + report + " (" + status + ") do cliente " + base,
        "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, detalhes, "
        "started_at, finished_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, jsonb_build_object($7::text, $8::jsonb), "
        "now(), CASE WHEN $9::boolean THEN now() END, now()) "
        "ON CONFLICT (id_execucao, base) DO UPDATE SET tarefa = EXCLUDED.tarefa, nome = EXCLUDED.nome, "
        "status = EXCLUDED.status, message = EXCLUDED.message, "
        "detalhes = COALESCE(public.carga_quorvel_clientes.detalhes, '{}'::jsonb) || "
        "jsonb_build_object($7::text, $8::jsonb), "
        "finished_at = CASE WHEN $9::boolean THEN now() WHEN EXCLUDED.status = 'running' THEN NULL "
        "ELSE public.carga_quorvel_clientes.finished_at END, updated_at = now()",
        {run_id, task, base, name, status, message, report, db::json_param(detail), final});
}

// The start time is written only when this call creates the row; on a conflict the stored
// started_at stays.
void manual_client_finish(long long run_id, const std::string& task, const std::string& base, const std::string& name,
                          const std::string& status, const std::string& message) {
  if (run_id == 0) return;
  write(run_id, "o fim (" + status + ") do cliente " + base,
        "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, started_at, "
        "finished_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, now(), now(), now()) "
        "ON CONFLICT (id_execucao, base) DO UPDATE SET tarefa = EXCLUDED.tarefa, nome = EXCLUDED.nome, "
        "status = EXCLUDED.status, message = EXCLUDED.message, finished_at = now(), updated_at = now()",
        {run_id, task, base, name, status, message});
}

// Rows that already have an outcome fall outside the status filter, so their message and end time
// survive.
void close_open_client_rows(long long run_id, const std::string& message) {
  if (run_id == 0) return;
  write(run_id, "o fim dos clientes em aberto",
        "UPDATE public.carga_quorvel_clientes SET status = 'error', message = $2, finished_at = now(), "
        "updated_at = now() WHERE id_execucao = $1 AND status IN ('running', 'pending')",
        {run_id, message});
}

}  // namespace quorvel::loads
