#include "loads/tracking/runs.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"
#include "db/schema_gate.hpp"
#include "db/wait_bound.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/load_request.hpp"
#include "loads/runners/client_loaders.hpp"
#include "loads/scheduler/console.hpp"
#include "loads/tracking/instance.hpp"
#include "loads/tracking/schema.hpp"
#include "pbf/control.hpp"
#include "pbf/step.hpp"
#include "settings/run_recovery.hpp"
#include "platform/join.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace quorvel::loads {

namespace {

// Whether a failure to write a record is worth another try in a moment: the
// own database cannot be reached or used now (or a lock or serialization
// conflict); a statement the server refuses for any other reason is not.
bool worth_retrying(const std::exception& e) {
  if (const auto* d = dynamic_cast<const db::DbError*>(&e))
    // A wait that ran out (its bound, or the server ending it at that bound) too.
    return d->is_server_unavailable() || d->unanswered() || d->is_lock_timeout() || d->is_deadlock() ||
           d->is_serialization_failure();
  return true;  // the configuration or the connection itself
}

// --- connections between record operations ---
// A run writes a record after every page, so the connection of one
// operation is kept for the next one; a connection left unused for the idle
// limit is closed by a thread of its own ("quorvel-run-idle", gone when
// none is kept), so no session of this process stays on the own database
// once the records stop coming. A failed operation closes its connection.

struct KeptConnection {
  std::unique_ptr<db::Connection> conn;
  std::chrono::steady_clock::time_point since;
};

struct KeptConnections {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<KeptConnection> idle;  // oldest first
  std::chrono::milliseconds limit{2000};
  bool closing = false;  // the closing thread runs
};

// A child process starts with none kept: the sessions it inherits are its
// parent's, neither to use nor to close, and the parent's closing thread
// does not run in it. The lock is held across the fork so the child never
// inherits it taken, and the child's side allocates nothing.
void forget_parent_connections(KeptConnections& k) {
  for (auto& entry : k.idle) (void)entry.conn.release();
  k.idle.clear();
  k.closing = false;
  new (&k.wake) std::condition_variable();  // its waiters stayed in the parent
  k.lock.unlock();
}

// Never destroyed: the closing thread may still run while the process ends.
KeptConnections& kept() {
  static KeptConnections* const registry = [] {
    auto* k = new KeptConnections();
    ::pthread_atfork([] { kept().lock.lock(); }, [] { kept().lock.unlock(); },
                     [] { forget_parent_connections(kept()); });
    return k;
  }();
  return *registry;
}

void close_idle_connections(KeptConnections* k) {
  pthread_setname_np(pthread_self(), "quorvel-run-idle");
  std::unique_lock<std::mutex> guard(k->lock);
  while (!k->idle.empty()) {
    const auto due = k->idle.front().since + k->limit;
    if (std::chrono::steady_clock::now() < due) {
      k->wake.wait_until(guard, due);
      continue;
    }
    auto expired = std::move(k->idle.front().conn);
    k->idle.erase(k->idle.begin());
    guard.unlock();
    expired.reset();  // the session ends outside the lock
    guard.lock();
  }
  k->closing = false;
}

// The most recently kept connection, or none.
std::unique_ptr<db::Connection> take_kept_connection() {
  KeptConnections& k = kept();
  std::lock_guard<std::mutex> guard(k.lock);
  if (k.idle.empty()) return nullptr;
  auto conn = std::move(k.idle.back().conn);
  k.idle.pop_back();
  return conn;
}

// Keeps `conn` for the next operation; when it cannot be kept (no closing
// thread) it is closed at once instead. Never throws: the operation has
// committed.
void keep_connection(std::unique_ptr<db::Connection> conn) noexcept {
  try {
    KeptConnections& k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    if (!k.closing) {
      std::thread(close_idle_connections, &k).detach();
      k.closing = true;
    }
    k.idle.push_back({std::move(conn), std::chrono::steady_clock::now()});
  } catch (...) {
  }
}

// One pass of the operation frame on `conn`: table check, the work, one
// transaction. Throws what fails, rolled back; `committing` tells whether
// the commit had been sent by then.
void frame_pass(db::Connection& conn, const std::function<void(db::Connection&)>& work, bool& committing) {
  if (db::schema_changes_allowed()) {
    _ensure_quorvel_tables();
  } else {
    db::require_current_schema();
  }
  try {
    work(conn);
    committing = true;
    conn.commit();
  } catch (...) {
    try {
      conn.rollback();
    } catch (...) {
    }
    throw;
  }
}

// The operation frame on a kept connection or a new one. A kept session the
// server has ended meanwhile (a restart, an idle timeout) fails before the
// commit, so nothing was written: the operation runs again on a new one.
bool in_frame(const std::function<void(db::Connection&)>& work, const std::function<void(const std::exception&)>& fail) {
  try {
    auto conn = take_kept_connection();
    if (conn && !conn->closed()) {
      bool committing = false;
      try {
        frame_pass(*conn, work, committing);
        keep_connection(std::move(conn));
        return true;
      } catch (const std::exception&) {
        if (committing || !conn->closed()) throw;
      }
    }
    conn = db::connect();
    bool committing = false;
    frame_pass(*conn, work, committing);
    keep_connection(std::move(conn));
    return true;
  } catch (const std::exception& e) {
    fail(e);
    return false;
  }
}

bool timed_status(const std::string& status) { return status == "success" || status == "error"; }

long long round_even(double v) { return static_cast<long long>(std::nearbyint(v)); }

}  // namespace

std::string service_stopped_message() { return cut_off_control_message(SERVICE_STOPPED_CAUSE); }

std::string run_failure_text(const std::exception& e, const std::string& what) {
  return db::user_error_text(e, *log::channel("cargas"), what);
}

void say_failure(const std::string& line, const std::exception& e) {
  if (!db::put_off_by_outage(e)) say(line + e.what());
}

bool touch_run(db::Connection& c, long long id_execucao, const std::string& what) {
  // The key is held again (after a restart of the database) before the write lands.
  (void)hold_process_instance();
  // The update takes the run row's lock: a close, which takes it first, cannot
  // land between this and the commit of the caller's transaction.
  auto r = c.exec("UPDATE public.carga_quorvel_execucoes SET updated_at = now() "
                  "WHERE id_execucao = $1 AND status = 'running' RETURNING id_execucao",
                  {id_execucao});
  if (!r.rows.empty()) return true;
  log::channel("cargas")->warn("Registro recusado: a execucao {} ja foi encerrada; {} fica sem efeito.", id_execucao,
                               log::safe(what));
  return false;
}

void clear_previous_runs(db::Connection& c, const std::string& task, const std::string& base) {
  // A run a recovery closed while its process goes on is that process's to write.
  const std::string kept = " AND NOT " + closed_while_live_sql("e", "$2");
  const std::string interrupted = settings::INTERRUPTED_ERROR_MESSAGE;
  if (base.empty()) {
    c.exec(
        "DELETE FROM public.carga_quorvel_execucoes e WHERE e.tarefa = $1 AND e.status <> 'running' "
        "AND NOT EXISTS (SELECT 1 FROM public.carga_quorvel_clientes c WHERE c.id_execucao = e.id_execucao "
        "AND c.status IN ('running', 'pending'))" + kept,
        {task, interrupted});
    return;
  }
  c.exec(
      "DELETE FROM public.carga_quorvel_clientes c USING public.carga_quorvel_execucoes e "
      "WHERE c.id_execucao = e.id_execucao AND e.tarefa = $1 AND e.status <> 'running' "
      "AND c.status NOT IN ('running', 'pending') AND ltrim(c.base, '_') = ltrim($3, '_')" + kept,
      {task, interrupted, base});
  c.exec(
      "DELETE FROM public.carga_quorvel_execucoes e WHERE e.tarefa = $1 AND e.status <> 'running' "
      "AND NOT EXISTS (SELECT 1 FROM public.carga_quorvel_clientes c WHERE c.id_execucao = e.id_execucao)" + kept,
      {task, interrupted});
}

std::string closed_while_live_sql(const std::string& alias, const std::string& message_param) {
  return "(" + alias + ".status = 'error' AND " + alias + ".message = " + message_param + " AND " + alias +
         ".instancia IS NOT NULL AND NOT " + settings::ended_run_sql(alias) + ")";
}

namespace {

// The statuses a close takes for open: a run's end by its own worker leaves
// the reports it queued and never began as it left them.
constexpr const char* kOpen = "('running', 'pending')";
constexpr const char* kUnderWay = "('running')";

std::string closed_details_sql(const std::string& message_param, const std::string& open) {
  return "COALESCE((SELECT jsonb_object_agg(k, CASE WHEN jsonb_typeof(v) = 'object' AND v ->> 'status' IN " + open +
         " THEN v || jsonb_build_object('status', 'error', 'message', " +
         message_param +
         ", 'finished_at', to_jsonb(now()), 'updated_at', to_jsonb(now())) ELSE v END) FROM jsonb_each(CASE WHEN jsonb_typeof(detalhes) = 'object' "
         "THEN detalhes ELSE '{}'::jsonb END) AS d(k, v)), '{}'::jsonb)";
}

}  // namespace

std::string closed_details_sql(const std::string& message_param) { return closed_details_sql(message_param, kOpen); }

namespace {

bool table_present(db::Connection& c, const char* table) {
  auto r = c.exec("SELECT to_regclass($1) IS NOT NULL AS ok", {std::string("public.") + table});
  return !r.rows.empty() && r.rows[0]["ok"] == json(true);
}

// Whether nobody holds now the per-client session lock whose namespace and
// key are the statement's parameters number `ns` and `key` (taken as
// pg_advisory_lock(integer, integer) takes it).
std::string client_lock_free(int ns, int key) {
  return "NOT EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted "
         "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND l.classid = $" +
         std::to_string(ns) + "::integer::oid AND l.objid = $" + std::to_string(key) +
         "::integer::oid AND l.objsubid = 2)";
}

// The PBF stages of the periods the run's PBF clients were loading that the
// run leaves unfinished, unless the client's PBF lock is held now (a load of
// it is live): the stages still running and, when none runs, the first
// stage this run put back to pending and never began (a load cut between two
// stages, or right after the period reset), so that the period tells the cut
// rather than a next stage about to start. A stage already closed keeps its
// words. With `its_process_ends` the run's own process is leaving now (a
// stopping load service closing the loads it runs): the lock it holds goes
// with it and does not keep the stage.
long long close_pbf_stages_of_run(db::Connection& c, long long id_execucao, const std::string& control_message,
                                  bool its_process_ends, const std::string& open_set) {
  if (!table_present(c, "pbf_saude_controle")) return 0;
  auto open = c.exec(
      "SELECT DISTINCT c.base, e.periodo FROM public.carga_quorvel_clientes c JOIN public.carga_quorvel_execucoes e "
      "ON e.id_execucao = c.id_execucao WHERE c.id_execucao = $1 AND e.tarefa = 'pbf_saude' AND e.periodo <> '' "
      "AND (c.status IN " + open_set + " OR (jsonb_typeof(c.detalhes -> 'pbf_saude') = 'object' "
      "AND c.detalhes -> 'pbf_saude' ->> 'status' IN " + open_set + "))",
      {id_execucao});
  json order = json::array();
  for (const auto& stage : pbf::PBF_MANUAL_STAGE_ORDER()) order.push_back(stage);
  long long closed = 0;
  for (const auto& row : open.rows) {
    const std::string base = row["base"].get<std::string>();
    closed += c.exec(
        "UPDATE public.pbf_saude_controle AS s SET status = 'error', message = $3, finished_at = now(), "
        "updated_at = now() WHERE ltrim(s.base, '_') = ltrim($1, '_') AND s.vigencia = $2 AND (s.status = 'running' "
        "OR (s.status = 'pending' AND s.updated_at >= (SELECT e.started_at FROM public.carga_quorvel_execucoes e "
        "WHERE e.id_execucao = $6) AND s.etapa = (SELECT f.etapa FROM public.pbf_saude_controle f "
        "WHERE f.base = s.base AND f.vigencia = s.vigencia AND f.status <> 'success' "
        "ORDER BY array_position(ARRAY(SELECT jsonb_array_elements_text($7::jsonb)), f.etapa) NULLS LAST LIMIT 1))) "
        "AND ($8 OR " + client_lock_free(4, 5) + ")",
        {base, row["periodo"].get<std::string>(), control_message, pbf::PBF_LOCK_NAMESPACE,
         pbf::pbf_client_lock_key(base), id_execucao, db::Param::from_json(order), its_process_ends}).affected;
  }
  return closed;
}

}  // namespace

bool column_present(db::Connection& c, const char* table, const char* column) {
  auto r = c.exec("SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = 'public' "
                  "AND table_name = $1 AND column_name = $2) AS ok",
                  {std::string(table), std::string(column)});
  return !r.rows.empty() && r.rows[0]["ok"] == json(true);
}

std::string live_load_sql(db::Connection& c, const std::string& alias) {
  // runs that record no process key cannot be told live
  if (!column_present(c, "carga_quorvel_execucoes", "instancia")) return "false";
  return settings::live_load_sql(alias, table_present(c, settings::PROCESS_SIGNS_TABLE));
}

std::string ended_load_sql(db::Connection& c, const std::string& alias) {
  if (!column_present(c, "carga_quorvel_execucoes", "instancia")) return "FALSE";
  return settings::ended_run_sql(alias, table_present(c, settings::PROCESS_SIGNS_TABLE));
}

namespace {

// The team profiles a full Orvalis 360 load froze for a client's period (the
// "equipes_perfil" control, running while the load holds it) that the run
// leaves frozen: the freeze of a client of the run, made since the run began,
// that no other live load of that client and period is loading now. It ends
// as a failed load gives its profiles up (the load part goes, the applied
// profiles stay), in the cut's words, under the freeze's own lock.
long long close_team_profile_freeze_of_run(db::Connection& c, long long id_execucao, const std::string& control_message) {
  if (!column_present(c, "orvalis_360_controle", "state")) return 0;
  const std::string other_live = live_load_sql(c, "le");
  auto frozen = c.exec(
      "SELECT DISTINCT ctl.base, ctl.quadrimestre FROM public.orvalis_360_controle ctl "
      "JOIN public.carga_quorvel_clientes rc ON ltrim(rc.base, '_') = ltrim(ctl.base, '_') "
      "JOIN public.carga_quorvel_execucoes e ON e.id_execucao = rc.id_execucao "
      "WHERE rc.id_execucao = $1 AND e.tarefa = 'orvalis360' AND ctl.painel = 'orvalis_360' "
      "AND ctl.report = 'equipes_perfil' AND ctl.quadrimestre = e.periodo "
      "AND LOWER(COALESCE(ctl.status, '')) = 'running' AND ctl.updated_at >= e.started_at "
      "AND NOT EXISTS (SELECT 1 FROM public.carga_quorvel_clientes lc JOIN public.carga_quorvel_execucoes le "
      "ON le.id_execucao = lc.id_execucao WHERE le.id_execucao <> $1 AND " + other_live +
          " AND lc.status = 'running' AND ltrim(lc.base, '_') = ltrim(ctl.base, '_') AND le.periodo = e.periodo)",
      {id_execucao});
  long long closed = 0;
  for (const auto& row : frozen.rows) {
    const std::string base = row["base"].get<std::string>();
    const std::string quad = row["quadrimestre"].get<std::string>();
    const size_t bare = base.find_first_not_of('_');
    c.exec("SELECT pg_advisory_xact_lock(hashtext($1), hashtext($2))",
           {std::string("orvalis_equipes_perfil"), (bare == std::string::npos ? "" : base.substr(bare)) + ":" + quad});
    closed += c.exec(
        "UPDATE public.orvalis_360_controle SET status = 'error', message = $3, finished_at = now(), "
        "updated_at = now(), state = CASE WHEN jsonb_typeof(state::jsonb) = 'object' THEN state::jsonb - "
        "ARRAY['em_carga', 'confirmados_em_carga', 'enquadramentos_em_carga', 'equipes_em_carga', "
        "'resumos_em_carga', 'integrais_em_carga'] ELSE state::jsonb END "
        "WHERE base = $1 AND painel = 'orvalis_360' AND report = 'equipes_perfil' AND quadrimestre = $2 "
        "AND LOWER(COALESCE(status, '')) = 'running'",
        {base, quad, control_message}).affected;
  }
  return closed;
}

// The production summary's form controls a production run left running (a
// form's batch writes its control "running" before it reads the PEC, and the
// run's stop may come while the PEC holds that read): the controls of the
// run's clients and year (its period) begun since the run began, unless the
// client's production lock is held now (a load of it is live), or
// `its_process_ends` (the run's process, which holds it, is leaving now).
long long close_production_controls_of_run(db::Connection& c, long long id_execucao, const std::string& control_message,
                                           bool its_process_ends) {
  if (!table_present(c, "producao_resumo_controle")) return 0;
  auto held = c.exec(
      "SELECT DISTINCT c.base FROM public.carga_quorvel_clientes c JOIN public.carga_quorvel_execucoes e "
      "ON e.id_execucao = c.id_execucao WHERE c.id_execucao = $1 AND e.tarefa = 'producao' "
      "AND e.periodo ~ '^[0-9]{4}$'",
      {id_execucao});
  long long closed = 0;
  for (const auto& row : held.rows) {
    const std::string base = row["base"].get<std::string>();
    closed += c.exec(
        "UPDATE public.producao_resumo_controle AS p SET status = 'error', message = $2, finished_at = now(), "
        "updated_at = now() FROM public.carga_quorvel_execucoes e WHERE e.id_execucao = $1 "
        "AND ltrim(p.base, '_') = ltrim($3, '_') AND p.ano = e.periodo::int AND p.status = 'running' "
        "AND p.started_at >= e.started_at AND ($6 OR " + client_lock_free(4, 5) + ")",
        {id_execucao, control_message, base, PRODUCAO_LOAD_LOCK_NAMESPACE, client_lock_key(base), its_process_ends})
                  .affected;
  }
  return closed;
}

// What the run left open, closed (close_what_the_run_left); `open` the
// statuses of the client rows and report details taken for open. With
// `every_held` (every close but the run's end by its own worker) the report
// controls the run's loads still hold close too when their detail has ended
// already in error (a load that ended its detail as it stopped, while its
// page, held by the PEC, kept the control "running"): a control still
// "running" begun since the run began and before the run's last write of
// that client, that no other live run is loading now.
LeftClosed close_left(db::Connection& c, long long id_execucao, const std::string& message, const std::string& cause,
                      bool its_process_ends, const std::string& open, bool every_held) {
  LeftClosed closed;
  // The run row first, as every write of the run's progress takes it first
  // (touch_run): a write holding it ends before the close begins, and one
  // that comes after finds the run closed.
  c.exec("SELECT 1 FROM public.carga_quorvel_execucoes WHERE id_execucao = $1 FOR UPDATE", {id_execucao});
  const std::string control_message = cut_off_control_message(cause);
  if (table_present(c, "orvalis_360_controle")) {
    // the freeze first: it gives the load part of the profiles up with the control
    closed.update_controls = close_team_profile_freeze_of_run(c, id_execucao, control_message);
    const std::string other_live = live_load_sql(c, "le");
    // a control table of old keeps no start: only the controls of open details are known as held
    const bool held_known = every_held && column_present(c, "orvalis_360_controle", "started_at");
    const std::string held_by_the_run =
        !held_known ? std::string()
                    : " OR (ctl.started_at >= open_report.run_started AND ctl.started_at <= open_report.last_written "
                      "AND NOT EXISTS (SELECT 1 FROM public.carga_quorvel_clientes lc JOIN public.carga_quorvel_execucoes le "
                      "ON le.id_execucao = lc.id_execucao WHERE le.id_execucao <> $1 AND " + other_live +
                          " AND lc.status = 'running' AND ltrim(lc.base, '_') = open_report.bare "
                          "AND le.periodo = open_report.periodo "
                          "AND lc.detalhes -> open_report.report ->> 'status' = 'running'))";
    closed.update_controls += c.exec(
        "UPDATE public.orvalis_360_controle ctl SET status = 'error', message = $2, finished_at = now(), "
        "updated_at = now() FROM (SELECT DISTINCT ltrim(c.base, '_') AS bare, d.k AS report, e.periodo, "
        "d.v ->> 'status' IN " + open + " AS still_open, e.started_at AS run_started, c.updated_at AS last_written "
        "FROM public.carga_quorvel_clientes c JOIN public.carga_quorvel_execucoes e ON e.id_execucao = c.id_execucao "
        "CROSS JOIN LATERAL jsonb_each(CASE WHEN jsonb_typeof(c.detalhes) = 'object' THEN c.detalhes "
        "ELSE '{}'::jsonb END) AS d(k, v) WHERE c.id_execucao = $1 AND jsonb_typeof(d.v) = 'object' "
        "AND (d.v ->> 'status' IN " + open + " OR ($3 AND d.v ->> 'status' = 'error'))) AS open_report "
        "WHERE ltrim(ctl.base, '_') = open_report.bare "
        // the Tarnel 360 step "fiscal" loads the production panel's "Resumo"
        "AND ctl.report = CASE WHEN open_report.report = 'fiscal' THEN 'Resumo' ELSE open_report.report END "
        "AND ctl.quadrimestre = open_report.periodo AND LOWER(COALESCE(ctl.status, '')) = 'running' "
        "AND (open_report.still_open" + held_by_the_run + ")",
        {id_execucao, control_message, held_known}).affected;
    // whatever else its loads hold: the controls still "running" under a key
    // of this run (a first page that began the control and was never answered,
    // a detail the run closed before its control), whatever its details say
    if (column_present(c, "orvalis_360_controle", "carga_dona"))
      closed.update_controls += c.exec(
          "UPDATE public.orvalis_360_controle SET status = 'error', message = $2, finished_at = now(), "
          "updated_at = now() WHERE LOWER(COALESCE(status, '')) = 'running' AND carga_dona LIKE $3 AND " +
              indicators::load_key_run_sql("carga_dona") + " = $1",
          {id_execucao, control_message, std::to_string(id_execucao) + ":%"}).affected;
  }
  if (every_held) closed.production_controls = close_production_controls_of_run(c, id_execucao, control_message, its_process_ends);
  closed.pbf_stages = close_pbf_stages_of_run(c, id_execucao, control_message, its_process_ends, open);
  closed.clients = c.exec(
      "UPDATE public.carga_quorvel_clientes SET detalhes = " + closed_details_sql("$2::text", open) +
          ", status = CASE WHEN status IN " + open + " THEN 'error' ELSE status END, "
          "message = CASE WHEN status IN " + open + " THEN $2::text ELSE message END, "
          "finished_at = CASE WHEN status IN " + open + " THEN now() ELSE finished_at END, "
          "updated_at = now() WHERE id_execucao = $1 AND (status IN " + open + " OR EXISTS (SELECT 1 "
          "FROM jsonb_each(CASE WHEN jsonb_typeof(detalhes) = 'object' THEN detalhes ELSE '{}'::jsonb END) AS o(k, v) "
          "WHERE jsonb_typeof(v) = 'object' AND v ->> 'status' IN " + open + "))",
      {id_execucao, message}).affected;
  return closed;
}

}  // namespace

LeftClosed close_what_the_run_left(db::Connection& c, long long id_execucao, const std::string& message,
                                   const std::string& cause) {
  return close_left(c, id_execucao, message, cause, false, kOpen, true);
}

LeftClosed close_what_the_run_left(db::Connection& c, long long id_execucao, const std::string& message,
                                   const std::string& cause, bool its_process_ends) {
  return close_left(c, id_execucao, message, cause, its_process_ends, kOpen, true);
}

void close_run_of_ended_process(db::Connection& c, long long id_execucao, bool partial_with_a_success) {
  close_what_the_run_left(c, id_execucao, ENDED_PROCESS_MESSAGE, ENDED_PROCESS_CAUSE);
  c.exec("UPDATE public.carga_quorvel_execucoes SET status = CASE WHEN $3 AND EXISTS (SELECT 1 FROM "
         "public.carga_quorvel_clientes s WHERE s.id_execucao = $1 AND s.status = 'success') THEN 'partial' "
         "ELSE 'error' END, message = $2, finished_at = now(), updated_at = now() "
         "WHERE id_execucao = $1 AND status IN ('running', 'pending')",
         {id_execucao, std::string(ENDED_PROCESS_MESSAGE), partial_with_a_success});
}

EndedProcessRuns close_runs_of_ended_process(long pid) {
  EndedProcessRuns out;
  auto conn = db::connect();
  if (!table_present(*conn, "carga_quorvel_execucoes")) return out;
  auto open = conn->exec(
      "SELECT e.id_execucao, (" + settings::live_run("e") + ") AS live FROM public.carga_quorvel_execucoes e "
      "WHERE e.pid = $1 AND e.instancia IS NOT NULL AND (e.status IN ('running', 'pending') OR EXISTS (SELECT 1 "
      "FROM public.carga_quorvel_clientes c WHERE c.id_execucao = e.id_execucao AND c.status IN ('running', 'pending')))"
      " ORDER BY e.id_execucao FOR UPDATE OF e",
      {static_cast<long long>(pid)});
  for (const auto& row : open.rows) {
    const long long id = row["id_execucao"].get<long long>();
    if (row["live"] == json(true)) {
      out.live.push_back(id);
      continue;
    }
    close_run_of_ended_process(*conn, id);
    out.closed.push_back(id);
  }
  conn->commit();
  return out;
}

namespace {

// The run row's end, as the finish writes it; with `only_open` a run that
// has ended already keeps its end.
void write_run_end(db::Connection& c, long long id_execucao, const std::string& status, const std::string& message,
                   bool keep_next_allowed_on_error, bool only_open = false) {
  c.exec(
      std::string("UPDATE public.carga_quorvel_execucoes SET status = $2, finished_at = now(), message = $3, "
                  "updated_at = now(), next_allowed_at = CASE WHEN $2 = 'error' AND NOT $4 THEN now() "
                  "ELSE next_allowed_at END WHERE id_execucao = $1") +
          (only_open ? " AND status IN ('running', 'pending')" : ""),
      {id_execucao, status, message, keep_next_allowed_on_error});
}

// --- ends the database did not take ---

struct UnrecordedEnd {
  std::string status;
  std::string message;
  bool keep_next = false;
  unsigned long long generation = 0;
};

struct EndRegistry {
  std::mutex lock;
  std::condition_variable wake;  // ends the retry thread's pause (a new pause, a stop)
  std::map<long long, UnrecordedEnd> ends;
  unsigned long long generation = 0;
  bool retrying = false;
  bool stopping = false;  // the program is stopping: the retry thread ends
  std::thread retry;      // joined by the stop (or by the next start, once it ended)
  std::chrono::milliseconds pause{3000};
  std::mutex settling;  // one writer of the kept ends at a time
};

// A forked copy inherits the retry thread as an object, never as a thread:
// it forgets the parent's (which it could never join, nor wait for to free
// `settling`), keeps the ends and retries them with a thread of its own.
// `lock` is held over the fork so that the copy gets it free.
void forget_parent_retry(EndRegistry& r) {
  new (&r.retry) std::thread();
  r.retrying = false;
  r.stopping = false;
  new (&r.wake) std::condition_variable();
  new (&r.settling) std::mutex();
  r.lock.unlock();
}

// Never destroyed: the retry thread may still run while the process ends.
EndRegistry& end_registry() {
  static EndRegistry* const registry = [] {
    auto* made = new EndRegistry();
    ::pthread_atfork([] { end_registry().lock.lock(); }, [] { end_registry().lock.unlock(); },
                     [] { forget_parent_retry(end_registry()); });
    return made;
  }();
  return *registry;
}

// One transaction: the update-control records of the reports the run left
// running, its open client rows and report details, then the run itself.
// A run closed meanwhile (its process's stop, a recovery) keeps its close:
// false, nothing written.
bool write_unrecorded_end(long long id_execucao, const UnrecordedEnd& end) {
  auto conn = db::connect();
  if (!touch_run(*conn, id_execucao, "o fim guardado (" + end.status + ")")) {
    conn->rollback();
    return false;
  }
  close_what_the_run_left(*conn, id_execucao, UNRECORDED_END_MESSAGE, UNRECORDED_END_CAUSE);
  write_run_end(*conn, id_execucao, end.status, end.message, end.keep_next);
  conn->commit();
  return true;
}

void retry_unrecorded_ends() {
  pthread_setname_np(pthread_self(), "quorvel-run-end");
  EndRegistry& r = end_registry();
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(r.lock);
      // A new pause wakes it for a try at once.
      if (!r.stopping) r.wake.wait_for(guard, r.pause);
      if (r.stopping || r.ends.empty()) {
        r.retrying = false;
        return;
      }
    }
    settle_unrecorded_ends();
  }
}

}  // namespace

void remember_unrecorded_end(long long id_execucao, const std::string& status, const std::string& message,
                             bool keep_next_allowed_on_error) {
  if (id_execucao == 0) return;
  EndRegistry& r = end_registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.ends[id_execucao] = UnrecordedEnd{status, message, keep_next_allowed_on_error, ++r.generation};
  if (r.retrying || r.stopping) return;
  try {
    platform::join_unless_own(r.retry);  // one that ended before: at its very end
    r.retry = std::thread(retry_unrecorded_ends);
    r.retrying = true;
  } catch (const std::exception&) {
    // No thread: the next manual intake or job writes it.
  }
}

void stop_retrying_unrecorded_ends() {
  EndRegistry& r = end_registry();
  // A later end kept (a program started again in this process) is retried again.
  platform::stop_and_join(r.lock, r.stopping, r.wake, r.retry);
}

void forget_unrecorded_end(long long id_execucao) {
  EndRegistry& r = end_registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.ends.erase(id_execucao);
}

bool settle_unrecorded_ends() {
  EndRegistry& r = end_registry();
  std::vector<std::pair<long long, UnrecordedEnd>> kept;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.ends.empty()) return true;
  }
  std::lock_guard<std::mutex> one(r.settling);
  {
    std::lock_guard<std::mutex> guard(r.lock);
    kept.assign(r.ends.begin(), r.ends.end());
  }
  for (const auto& [id, end] : kept) {
    {
      // The stop lets the rest wait for no one.
      std::lock_guard<std::mutex> guard(r.lock);
      if (r.stopping) return false;
    }
    bool written = false;
    try {
      // Each end within its own bound (and its caller's, when shorter), so
      // that neither the retry thread nor the stop that joins it waits on a
      // database that does not answer.
      db::WaitBound bound(RUN_END_WRITE_BOUND);
      written = write_unrecorded_end(id, end);
    } catch (const std::exception& e) {
      // Still away: the others wait with it.
      if (worth_retrying(e)) return false;
      say("Nao foi possivel registrar fim no Quorvel de Cargas (" + std::to_string(id) + "): " + e.what());
    }
    {
      std::lock_guard<std::mutex> guard(r.lock);
      auto it = r.ends.find(id);
      // A newer end of the same run came in meanwhile: that one is written next.
      if (it != r.ends.end() && it->second.generation == end.generation) r.ends.erase(it);
    }
    if (written) say("Fim da execucao " + std::to_string(id) + " registrado apos a volta do banco de dados.");
  }
  std::lock_guard<std::mutex> guard(r.lock);
  return r.ends.empty();
}

bool settle_unrecorded_ends_within(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  db::WaitBound whole(until);
  while (!settle_unrecorded_ends()) {
    if (std::chrono::steady_clock::now() >= until) {
      say("O banco de dados nao voltou a tempo: " + std::to_string(detail::unrecorded_end_count()) +
          " fim(ns) de execucao ficam para a recuperacao do servico de cargas.");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

namespace detail {

void set_unrecorded_end_pause(std::chrono::milliseconds pause) {
  EndRegistry& r = end_registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.pause = pause;
  r.wake.notify_all();
}

size_t unrecorded_end_count() {
  EndRegistry& r = end_registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.ends.size();
}

void set_record_connection_idle_limit(std::chrono::milliseconds limit) {
  KeptConnections& k = kept();
  std::lock_guard<std::mutex> guard(k.lock);
  k.limit = limit;
  k.wake.notify_all();
}

}  // namespace detail

std::optional<long long> quorvel_start_execution(const std::string& tarefa, double min_interval_hours,
                                                 const std::optional<Instant>& next_allowed_at,
                                                 bool clear_previous_log, const std::string& periodo,
                                                 const std::string& clear_previous_base) {
  std::optional<long long> id;
  in_frame(
      [&](db::Connection& c) {
        if (clear_previous_log) {
          std::string base = clear_previous_base;
          const size_t a = base.find_first_not_of(" \t\r\n");
          base = a == std::string::npos ? "" : base.substr(a, base.find_last_not_of(" \t\r\n") - a + 1);
          clear_previous_runs(c, tarefa, base);
        }
        const std::string message = clear_previous_base.empty()
                                        ? "Execucao iniciada para todos os clientes"
                                        : "Execucao iniciada para o cliente " + clear_previous_base;
        std::optional<std::string> next;
        if (next_allowed_at) next = to_iso(*next_allowed_at);
        auto r = c.exec(
            "INSERT INTO public.carga_quorvel_execucoes "
            "(tarefa, periodo, status, started_at, next_allowed_at, pid, message, updated_at, instancia) "
            "VALUES ($1, $2, 'running', now(), CASE WHEN $3::timestamptz IS NOT NULL THEN $3::timestamptz "
            "WHEN $4::float8 > 0 THEN now() + make_interval(secs => $4::float8 * 3600) ELSE NULL END, "
            "$5, $6, now(), $7::BIGINT) RETURNING id_execucao",
            {tarefa, periodo, next, min_interval_hours, static_cast<long long>(::getpid()), message,
             db::Param(hold_process_instance())});
        if (!r.rows.empty()) id = r.rows[0]["id_execucao"].get<long long>();
      },
      [&](const std::exception& e) {
        say_failure("Nao foi possivel registrar inicio no Quorvel de Cargas (" + tarefa + "): ", e);
        id.reset();
      });
  return id;
}

void quorvel_finish_execution(const std::optional<long long>& id_execucao, const std::string& status,
                              const std::string& message, bool keep_next_allowed_on_error) {
  if (!id_execucao || *id_execucao == 0) return;
  const bool written = in_frame(
      [&](db::Connection& c) {
        // a run closed already (by its process's stop, a recovery) keeps its close
        if (!touch_run(c, *id_execucao, "o fim (" + status + ")")) return;
        // what its worker left under way (the reports it queued and never began stay as it left them)
        close_left(c, *id_execucao, message, message, false, kUnderWay, false);
        write_run_end(c, *id_execucao, status, message, keep_next_allowed_on_error);
      },
      [&](const std::exception& e) {
        say_failure("Nao foi possivel registrar fim no Quorvel de Cargas (" + std::to_string(*id_execucao) + "): ", e);
      });
  if (written) {
    forget_unrecorded_end(*id_execucao);
  } else {
    remember_unrecorded_end(*id_execucao, status, message, keep_next_allowed_on_error);
  }
}

std::set<std::string> quorvel_attempted_bases_in_window(const std::vector<std::string>& tarefas, Instant window_start,
                                                        Instant window_end) {
  json list = json::array();
  for (const auto& t : tarefas)
    if (!t.empty()) list.push_back(t);
  std::set<std::string> out;
  if (list.empty()) return out;
  in_frame(
      [&](db::Connection& c) {
        auto r = c.exec(
            "SELECT DISTINCT base FROM public.carga_quorvel_clientes WHERE tarefa IN (SELECT jsonb_array_elements_text($1::jsonb)) "
            "AND started_at >= $2::timestamptz AND started_at < $3::timestamptz",
            {db::Param::from_json(list), to_iso(window_start), to_iso(window_end)});
        for (const auto& row : r.rows)
          if (row["base"].is_string() && !row["base"].get<std::string>().empty()) out.insert(row["base"]);
      },
      [&](const std::exception& e) {
        say_failure("Nao foi possivel consultar tentativas da janela no Quorvel de Cargas: ", e);
        out.clear();
      });
  return out;
}

void quorvel_client_start(const std::optional<long long>& id_execucao, const std::string& tarefa,
                          const std::string& base, const std::string& nome, const std::string& message) {
  if (!id_execucao || *id_execucao == 0) return;
  in_frame(
      [&](db::Connection& c) {
        if (!touch_run(c, *id_execucao, "o inicio do cliente " + base)) return;
        c.exec(
            "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, "
            "started_at, updated_at, finished_at) VALUES ($1, $2, $3, $4, 'running', $5, now(), now(), NULL) "
            "ON CONFLICT (id_execucao, base) DO UPDATE SET status = 'running', message = EXCLUDED.message, "
            "finished_at = NULL, updated_at = now()",
            {*id_execucao, tarefa, base, nome, message});
      },
      [&](const std::exception& e) { say_failure("Nao foi possivel registrar cliente no Quorvel de Cargas (" + base + "): ", e); });
}

void quorvel_client_report(const std::optional<long long>& id_execucao, const std::string& tarefa,
                           const std::string& base, const std::string& nome, const std::string& report,
                           const std::string& status, const std::string& message,
                           const std::optional<double>& duration_seconds, const std::string& phase) {
  if (!id_execucao || *id_execucao == 0) return;
  in_frame(
      [&](db::Connection& c) {
        if (!touch_run(c, *id_execucao, "a etapa " + report + " (" + status + ") do cliente " + base)) return;
        auto r = c.exec(
            "SELECT detalhes -> $3 AS detail FROM public.carga_quorvel_clientes "
            "WHERE id_execucao = $1 AND base = $2 FOR UPDATE",
            {*id_execucao, base, report});
        json stored = r.rows.empty() ? json(nullptr) : r.rows[0]["detail"];
        const Instant now = system_clock().current();
        json detail = report_detail(stored, status, message, phase, now);
        const bool span_end = timed_status(status) || (status == "pending" && phase == "awaiting_summary");
        if (span_end && duration_seconds) {
          const long long d = std::max(0LL, round_even(*duration_seconds));
          const Instant finish = system_clock().current();
          const Instant start = finish - std::chrono::seconds(d);
          detail["started_at"] = to_iso_seconds(start);
          detail["started_at_epoch"] = epoch_seconds(start);
          detail["finished_at"] = to_iso_seconds(finish);
          detail["finished_at_epoch"] = epoch_seconds(finish);
          detail["duration_seconds"] = d;
        }
        c.exec(
            "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, detalhes, "
            "started_at, updated_at, finished_at) VALUES ($1, $2, $3, $4, 'running', $5, "
            "jsonb_build_object($6::text, $7::jsonb), now(), now(), NULL) "
            "ON CONFLICT (id_execucao, base) DO UPDATE SET detalhes = "
            "jsonb_set(COALESCE(public.carga_quorvel_clientes.detalhes, '{}'::jsonb), ARRAY[$6::text], $7::jsonb, true), "
            "message = EXCLUDED.message, updated_at = now()",
            {*id_execucao, tarefa, base, nome, message, report, db::json_param(detail)});
      },
      [&](const std::exception& e) { say_failure("Nao foi possivel registrar etapa no Quorvel de Cargas (" + base + "/" + report + "): ", e); });
}

void quorvel_client_finish(const std::optional<long long>& id_execucao, const std::string& tarefa,
                           const std::string& base, const std::string& nome, const std::string& status,
                           const std::string& message, const std::optional<double>& duration_seconds) {
  if (!id_execucao || *id_execucao == 0) return;
  in_frame(
      [&](db::Connection& c) {
        if (!touch_run(c, *id_execucao, "o fim (" + status + ") do cliente " + base)) return;
        c.exec(
            "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, "
            "started_at, finished_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, now(), now(), now()) "
            "ON CONFLICT (id_execucao, base) DO UPDATE SET status = EXCLUDED.status, message = EXCLUDED.message, "
            "finished_at = now(), updated_at = now()",
            {*id_execucao, tarefa, base, nome, status, message});
        if (duration_seconds) {
          c.exec(
              "UPDATE public.carga_quorvel_clientes SET started_at = now() - make_interval(secs => $3::float8) "
              "WHERE id_execucao = $1 AND base = $2",
              {*id_execucao, base, std::max(0.0, *duration_seconds)});
        }
      },
      [&](const std::exception& e) { say_failure("Nao foi possivel atualizar cliente no Quorvel de Cargas (" + base + "): ", e); });
}

void quorvel_close_open_runs(const std::vector<long long>& ids, const std::string& status,
                             const std::string& message, const std::string& cause, bool its_process_ends) {
  std::vector<long long> open;
  for (long long id : ids)
    if (id != 0) open.push_back(id);
  if (open.empty()) return;
  const std::string control_cause = cause.empty() ? message : cause;
  const bool written = in_frame(
      [&](db::Connection& c) {
        for (long long id : open) {
          close_what_the_run_left(c, id, message, control_cause, its_process_ends);
          write_run_end(c, id, status, message, true, true);
        }
      },
      [&](const std::exception& e) { say_failure("Nao foi possivel registrar fim no Quorvel de Cargas: ", e); });
  for (long long id : open) {
    if (written) {
      forget_unrecorded_end(id);
    } else {
      remember_unrecorded_end(id, status, message, true);
    }
  }
}

// --- report details ---------------------------------------------------------------

json json_dict(const json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    try {
      json parsed = quorvel::json::parse_or_throw(value.get<std::string>());
      if (parsed.is_object()) return parsed;
    } catch (...) {
    }
  }
  return json::object();
}

std::optional<Instant> parse_quorvel_datetime(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_iso_text(value.get<std::string>());
}

std::optional<double> epoch_from_value(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string t = value.get<std::string>();
    if (t.empty()) return std::nullopt;
    try {
      size_t used = 0;
      const double d = std::stod(t, &used);
      if (used == t.size()) return d;
    } catch (...) {
    }
  }
  auto parsed = parse_quorvel_datetime(value);
  if (!parsed) return std::nullopt;
  return epoch_seconds(*parsed);
}

json report_detail(const json& existing_detail, const std::string& status, const std::string& message,
                   const std::string& phase_in, Instant now) {
  json d = json_dict(existing_detail);
  std::string phase = phase_in;
  const size_t a = phase.find_first_not_of(" \t\r\n");
  phase = a == std::string::npos ? "" : phase.substr(a, phase.find_last_not_of(" \t\r\n") - a + 1);
  const std::string previous_phase = d.contains("phase") && d["phase"].is_string() ? d["phase"].get<std::string>() : "";
  const std::string now_text = to_iso_seconds(now);
  const double now_epoch = epoch_seconds(now);
  json previous_start = d.contains("started_at") ? d["started_at"] : json(nullptr);
  // The span's start as epoch seconds; NaN while unknown.
  double start_epoch = std::nan("");
  if (d.contains("started_at_epoch")) start_epoch = epoch_from_value(d["started_at_epoch"]).value_or(std::nan(""));
  if (std::isnan(start_epoch) && d.contains("started_at"))
    start_epoch = epoch_from_value(d["started_at"]).value_or(std::nan(""));
  d["status"] = status;
  d["message"] = message;
  d["updated_at"] = now_text;
  if (!phase.empty()) d["phase"] = phase;
  const bool cleared = status == "skipped" || status == "partial" || status == "ignored" ||
                       (status == "pending" && phase != "awaiting_summary");
  const bool span_end = timed_status(status) || (status == "pending" && phase == "awaiting_summary");
  if (status == "running") {
    if (!phase.empty() && phase != previous_phase) {
      previous_start = nullptr;
      start_epoch = std::nan("");
    }
    if (std::isnan(start_epoch)) {
      start_epoch = now_epoch;
      previous_start = now_text;
    }
    if (previous_start.is_null() || (previous_start.is_string() && previous_start.get<std::string>().empty()))
      previous_start = to_iso_seconds(from_epoch_seconds(start_epoch));
    d["started_at"] = previous_start;
    d["started_at_epoch"] = start_epoch;
    d.erase("finished_at");
    d.erase("finished_at_epoch");
    d.erase("duration_seconds");
  } else if (span_end) {
    if (std::isnan(start_epoch)) start_epoch = now_epoch;
    if (!d.contains("started_at")) d["started_at"] = to_iso_seconds(from_epoch_seconds(start_epoch));
    d["started_at_epoch"] = start_epoch;
    d["finished_at"] = now_text;
    d["finished_at_epoch"] = now_epoch;
    d["duration_seconds"] = std::max(0LL, round_even(now_epoch - start_epoch));
  } else if (cleared) {
    for (const char* k : {"started_at", "started_at_epoch", "finished_at", "finished_at_epoch", "duration_seconds"})
      d.erase(k);
  }
  return d;
}

}  // namespace quorvel::loads
