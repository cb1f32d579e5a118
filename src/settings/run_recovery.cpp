#include "settings/run_recovery.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "db/connection.hpp"
#include "db/ddl.hpp"

namespace quorvel::settings {

namespace {

constexpr const char* kOpenClientOfRun =
    " OR EXISTS (SELECT 1 FROM public.carga_quorvel_clientes AS c "
    "WHERE c.id_execucao = e.id_execucao AND c.status IN ('running', 'pending'))";

// The session advisory locks (of one BIGINT key) held on this database now,
// `l` their pg_locks row, and the key of such a row. pg_locks is read live at
// each statement, where pg_stat_activity is the transaction's first look.
constexpr const char* kHeldAdvisory =
    "l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 AND l.database = (SELECT oid FROM pg_database WHERE "
    "datname = current_database())";
constexpr const char* kLockKey = "((l.classid::BIGINT << 32) | l.objid::BIGINT)";

// The keys whose lock is held now, read once for the statement however many
// rows ask (an InitPlan, never a look per row).
std::string held_keys_sql() {
  return std::string("ARRAY(SELECT ") + kLockKey + " FROM pg_locks AS l WHERE " + kHeldAdvisory + " AND " + kLockKey +
         " > 0)";
}

// The keys, as text, of the processes that show their life on this database
// now, read once for the statement: a key whose lock is held; the key of a
// run a session works for (its page lock held, run_page_lock_key): a page
// waiting on the PEC is its process's life however its key's session fared;
// and the key every session of a process carries in its name
// (db::PROCESS_MARK): a process whose key's session the server ended, frozen
// between two pages, still has its other sessions on the server, where a
// process that ended has none.
std::string live_keys_sql() {
  const std::string marked = std::string("'") + db::PROCESS_MARK + "([1-9][0-9]{0,18})$'";
  return std::string("ARRAY(SELECT ") + kLockKey + "::TEXT FROM pg_locks AS l WHERE " + kHeldAdvisory + " AND " +
         kLockKey + " > 0 UNION SELECT sib.instancia::TEXT FROM pg_locks AS l JOIN public.carga_quorvel_execucoes "
         "AS sib ON sib.id_execucao = -" + kLockKey + " WHERE " + kHeldAdvisory + " AND " + kLockKey +
         " < 0 AND sib.instancia IS NOT NULL UNION SELECT substring(a.application_name FROM " + marked +
         ") FROM pg_stat_activity AS a WHERE a.datname = current_database() AND a.application_name ~ " + marked + ")";
}

// The process that recorded the run `alias` shows its life (live_keys_sql).
std::string shows_life_sql(const std::string& alias) {
  return "(" + alias + ".instancia::TEXT = ANY (" + live_keys_sql() + "))";
}

// A key is taken for gone only when it is found free twice this far apart:
// a live process whose lock's session a database restart ended takes it
// again within about a second of the database's return (loads/tracking/instance.hpp).
struct Grace {
  std::mutex lock;
  std::chrono::milliseconds wait{5000};
};

Grace& grace() {
  static Grace g;
  return g;
}

std::string seconds_sql(int seconds) { return "make_interval(secs => " + std::to_string(seconds) + ")"; }

// The one judgement of a run's end. The run `alias` recorded a key, its
// process shows no life on the server now (no lock of its key held, no
// session of it working for a load, no session of it at all), and it gave
// no sign of life for PROCESS_SILENT_SECONDS while the server was up all
// that time. A process of
// old that records no sign of life (no row for its key, or no table of them:
// `signs_known` false) is judged by `unsigned_evidence` instead: the pages'
// one look at a free key, or the recovery's second look.
std::string ended_sql(const std::string& alias, const std::string& unsigned_evidence, bool signs_known) {
  const std::string silent = seconds_sql(PROCESS_SILENT_SECONDS);
  const std::string signed_evidence =
      "(SELECT sinal.visto_em < now() - " + silent + " AND pg_postmaster_start_time() < now() - " + silent +
      " FROM public." + PROCESS_SIGNS_TABLE + " AS sinal WHERE sinal.instancia = " + alias + ".instancia)";
  return "(" + alias + ".instancia IS NOT NULL AND NOT " + shows_life_sql(alias) + " AND " +
         (signs_known ? "COALESCE(" + signed_evidence + ", " + unsigned_evidence + ")" : unsigned_evidence) + ")";
}

// The pages' evidence for a key that records no sign of life: free at one
// look, with the server up and the run silent for longer than a live process
// takes to hold its key again.
std::string one_look_evidence(const std::string& alias) {
  const std::string grace = seconds_sql(ENDED_PROCESS_GRACE_SECONDS);
  return "(pg_postmaster_start_time() < now() - " + grace + " AND COALESCE(" + alias + ".updated_at, " + alias +
         ".started_at) < now() - " + grace + ")";
}

// The recovery's evidence for such a key: it was among the keys found free a
// grace ago (`free_param`, a JSON array of them) and is free again now.
std::string second_look_evidence(const std::string& alias, const std::string& free_param) {
  return "EXISTS (SELECT 1 FROM jsonb_array_elements_text(" + free_param + "::jsonb) AS f(k) WHERE f.k::BIGINT = " +
         alias + ".instancia)";
}

constexpr const char* kCloseUpdateControls =
    "UPDATE public.orvalis_360_controle "
    "SET status = 'error', finished_at = NOW(), message = $1, updated_at = NOW() "
    "WHERE status = 'running'";

// A run the recovery judges ended: the one judgement, with the second look
// for a key that records no sign of life.
std::string recovery_ended(const std::string& alias, const std::string& free_param, bool signs_known) {
  return ended_sql(alias, second_look_evidence(alias, free_param), signs_known);
}

// A run of a live process: one that recorded a key and is not judged ended.
std::string live_run(const std::string& alias, const std::string& free_param, bool signs_known) {
  return "(" + alias + ".instancia IS NOT NULL AND NOT " + recovery_ended(alias, free_param, signs_known) + ")";
}

// A running control of a client that a live run is loading right now: one
// of its client rows on the same base, of the same period, running, with
// the report's detail running (`report_sql`).
std::string of_live_load(const std::string& table, const std::string& period_column, const std::string& report_sql,
                         const std::string& free_param, bool signs_known) {
  return " AND NOT EXISTS (SELECT 1 FROM public.carga_quorvel_clientes AS lc JOIN public.carga_quorvel_execucoes AS le "
         "ON le.id_execucao = lc.id_execucao WHERE " + live_run("le", free_param, signs_known) +
         " AND lc.status = 'running' AND ltrim(lc.base, '_') = ltrim(" + table + ".base, '_') AND le.periodo = " +
         table + "." + period_column + " AND jsonb_typeof(lc.detalhes::jsonb -> " + report_sql +
         ") = 'object' AND lc.detalhes::jsonb -> " + report_sql + " ->> 'status' = 'running')";
}

std::int64_t changed(db::Cursor& cur) { return std::max<std::int64_t>(cur.rowcount(), 0); }

// True when public.<table> has the column, asked on the given cursor.
bool _column_exists(db::Cursor& cur, const std::string& table, const std::string& column) {
  cur.execute(
      "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1 "
      "AND column_name = $2) AS present",
      {table, column});
  auto row = cur.fetchone();
  return row && (*row)["present"].is_boolean() && (*row)["present"].get<bool>();
}

// True when public.<table> exists, asked on the given cursor.
bool _table_exists(db::Cursor& cur, const std::string& table) {
  cur.execute("SELECT to_regclass($1) AS regclass", {"public." + table});
  auto row = cur.fetchone();
  if (!row || row->empty()) return false;
  const auto& value = row->contains("regclass") ? (*row)["regclass"] : row->begin().value();
  return !value.is_null();
}

// The keys of open runs whose process shows no life now, and whether
// processes record their sign of life here. When there is any, waits before answering until
// the judgement can hold for each of them, so that the caller's check looks
// at them a second time: the grace for a key that records no sign of life;
// for one that does, until its last sign (or the server's start, if later)
// is PROCESS_SILENT_SECONDS old, which a key whose process died long ago
// already is.
struct FreeKeys {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  bool signs_known = false;
};

FreeKeys keys_found_free() {
  FreeKeys found;
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds grace_wait;
  {
    std::lock_guard<std::mutex> guard(grace().lock);
    grace_wait = grace().wait;
  }
  db::on_dedicated_connection([&](db::Cursor& cur) {
    if (!_table_exists(cur, "carga_quorvel_execucoes") || !_column_exists(cur, "carga_quorvel_execucoes", "instancia"))
      return;
    const bool clients = _table_exists(cur, "carga_quorvel_clientes");
    found.signs_known = _table_exists(cur, PROCESS_SIGNS_TABLE);
    const std::string sign_wait =
        found.signs_known
            ? "CEIL(EXTRACT(EPOCH FROM (SELECT GREATEST(s.visto_em, pg_postmaster_start_time()) + " +
                  seconds_sql(PROCESS_SILENT_SECONDS) + " - now() FROM public." + PROCESS_SIGNS_TABLE +
                  " AS s WHERE s.instancia = k.instancia)) * 1000)::BIGINT"
            : std::string("NULL::BIGINT");
    cur.execute("SELECT k.instancia, " + sign_wait + " AS sign_wait_ms FROM (SELECT DISTINCT e.instancia "
                "FROM public.carga_quorvel_execucoes AS e WHERE (e.status IN ('running', 'pending')" +
                std::string(clients ? kOpenClientOfRun : "") + ") AND e.instancia IS NOT NULL AND NOT " +
                shows_life_sql("e") + ") AS k");
    for (const auto& row : cur.fetchall()) {
      found.keys.push_back(row["instancia"]);
      // past the bound's edge by a little: the judgement's comparison is strict
      const std::chrono::milliseconds key_wait =
          row["sign_wait_ms"].is_number()
              ? std::clamp(std::chrono::milliseconds(row["sign_wait_ms"].get<long long>() + 200),
                           std::chrono::milliseconds(0), std::chrono::milliseconds(PROCESS_SILENT_SECONDS * 1000 + 1000))
              : grace_wait;
      wait = std::max(wait, key_wait);
    }
  });
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  return found;
}

}  // namespace

std::string held_process_key_sql(const std::string& alias) {
  return "(" + alias + ".instancia = ANY (" + held_keys_sql() + "))";
}

long long run_page_lock_key(long long id_execucao) { return -id_execucao; }

void hold_run_page_lock(db::Connection& conn, long long id_execucao) {
  conn.exec("SELECT pg_advisory_lock_shared($1::BIGINT)", {run_page_lock_key(id_execucao)});
  conn.commit();
}

std::string live_run(const std::string& alias) {
  return "(" + alias + ".instancia IS NOT NULL AND " + held_process_key_sql(alias) + ")";
}

std::string ended_run_sql(const std::string& alias) { return ended_run_sql(alias, true); }

std::string ended_run_sql(const std::string& alias, bool signs_known) {
  return ended_sql(alias, one_look_evidence(alias), signs_known);
}

std::string live_load_sql(const std::string& alias, bool signs_known) {
  return "(" + alias + ".instancia IS NOT NULL AND NOT " + ended_run_sql(alias, signs_known) + ")";
}

bool runs_judged_by_process(db::Cursor& cur) {
  return _table_exists(cur, "carga_quorvel_clientes") && _column_exists(cur, "carga_quorvel_execucoes", "instancia") &&
         _table_exists(cur, PROCESS_SIGNS_TABLE);
}

namespace {

// `what` of the run that began a control (control_of_ended_run_sql), FALSE
// when no run began it.
std::string of_the_run_that_began(const std::string& what, const std::string& base_sql, const std::string& started_sql,
                                  const std::string& run_match) {
  const std::string run = HOLDER_RUN, client = HOLDER_CLIENT;
  return "COALESCE((SELECT " + what + " FROM public.carga_quorvel_clientes AS " + client +
         " JOIN public.carga_quorvel_execucoes AS " + run + " ON " + run + ".id_execucao = " + client +
         ".id_execucao WHERE ltrim(" + client + ".base, '_') = ltrim(" + base_sql + ", '_') AND " + client +
         ".started_at <= " + started_sql + " AND (" + client + ".finished_at IS NULL OR " + client +
         ".finished_at >= " + started_sql + ") AND (" + run_match + ") ORDER BY " + client + ".started_at DESC, " +
         run + ".id_execucao DESC LIMIT 1), FALSE)";
}

}  // namespace

std::string control_of_ended_run_sql(const std::string& base_sql, const std::string& started_sql,
                                     const std::string& run_match) {
  return of_the_run_that_began(ended_run_sql(HOLDER_RUN), base_sql, started_sql, run_match);
}

std::string control_of_a_run_sql(const std::string& base_sql, const std::string& started_sql,
                                 const std::string& run_match) {
  return of_the_run_that_began("TRUE", base_sql, started_sql, run_match);
}

std::string control_detail_key_sql(const std::string& alias) {
  return "(CASE WHEN " + alias + ".painel = 'tarnel_360' AND " + alias + ".report = 'Resumo' THEN 'fiscal' ELSE " +
         alias + ".report END)";
}

void show_as_ended(nlohmann::ordered_json& row) {
  row["status"] = "error";
  row["message"] = ENDED_PROCESS_DISPLAY_MESSAGE;
  const auto updated = row.find("updated_at");
  if (updated != row.end() && !updated->is_null()) row["finished_at"] = *updated;
}

namespace detail {

void set_free_key_grace(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> guard(grace().lock);
  grace().wait = wait;
}

}  // namespace detail

nlohmann::ordered_json finalize_interrupted_quorvel_runs(const RunClose& close_run) {
  if (!close_run) throw std::invalid_argument("finalize_interrupted_quorvel_runs: no close of a run");
  nlohmann::ordered_json result = {
      {"executions", 0}, {"clients", 0}, {"pbf_controls", 0}, {"orvalis_tarnel_controls", 0}, {"producao_controls", 0}};
  // Keys found free now and, a grace later, in the closing transaction again.
  const FreeKeys found = keys_found_free();
  const db::Param free = db::Param::from_json(found.keys);
  // One transaction on a connection of its own: everything is closed or nothing.
  db::on_dedicated_connection([&](db::Cursor& cur) {
    const bool runs = _table_exists(cur, "carga_quorvel_execucoes");
    const bool clients = _table_exists(cur, "carga_quorvel_clientes");
    const bool controls = _table_exists(cur, "orvalis_360_controle");
    // Runs that record their process's key can be told live; the others cannot.
    const bool marked = runs && _column_exists(cur, "carga_quorvel_execucoes", "instancia");
    const std::string message = INTERRUPTED_ERROR_MESSAGE;

    if (runs) {
      // The dead runs first: once their client rows are closed, a run marked
      // final while one of its clients was still open could no longer be found.
      cur.execute(std::string("SELECT e.id_execucao FROM public.carga_quorvel_execucoes AS e WHERE (e.status IN "
                              "('running', 'pending')") + (clients ? kOpenClientOfRun : "") + ")" +
                      (marked ? " AND NOT " + live_run("e", "$1", found.signs_known) : "") + " ORDER BY e.id_execucao FOR UPDATE OF e",
                  marked ? db::Params{free} : db::Params{});
      nlohmann::ordered_json dead = nlohmann::ordered_json::array();
      for (const auto& row : cur.fetchall()) dead.push_back(row["id_execucao"]);
      std::int64_t closed_clients = 0, closed_controls = 0, closed_stages = 0, closed_production = 0;
      if (clients) {
        for (const auto& id : dead) {
          const RunLeftClosed left = close_run(cur.connection(), id.get<long long>(), message);
          closed_clients += left.clients;
          closed_controls += left.update_controls;
          closed_stages += left.pbf_controls;
          closed_production += left.production_controls;
        }
      }
      // NOW() is the transaction's start time: every row closed by one call
      // gets the same instant.
      cur.execute("UPDATE public.carga_quorvel_execucoes SET status = 'error', finished_at = NOW(), message = $1, "
                  "updated_at = NOW() WHERE id_execucao IN (SELECT jsonb_array_elements_text($2::jsonb)::BIGINT)",
                  {message, db::Param::from_json(dead)});
      result["executions"] = changed(cur);
      result["clients"] = closed_clients;
      result["pbf_controls"] = closed_stages;
      result["orvalis_tarnel_controls"] = closed_controls;
      result["producao_controls"] = closed_production;
    }
    if (controls) {
      // the running controls no run is loading now
      // (the Tarnel 360 step "fiscal" loads the production panel's "Resumo")
      const std::string report = control_detail_key_sql("orvalis_360_controle");
      const bool loads_known = marked && clients;
      cur.execute(std::string(kCloseUpdateControls) +
                      (loads_known ? of_live_load("orvalis_360_controle", "quadrimestre", report, "$2", found.signs_known) : ""),
                  loads_known ? db::Params{message, free} : db::Params{message});
      result["orvalis_tarnel_controls"] = result["orvalis_tarnel_controls"].get<std::int64_t>() + changed(cur);
    }
  });
  return result;
}

}  // namespace quorvel::settings
