#include "settings/run_recovery.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "db/ddl.hpp"

namespace quorvel::settings {

namespace {

constexpr const char* kOpenClientOfRun =
    " OR EXISTS (SELECT 1 FROM public.carga_quorvel_clientes AS c "
    "WHERE c.id_execucao = e.id_execucao AND c.status IN ('running', 'pending'))";

// The session advisory lock of the key a run recorded (`instancia`) is held
// on this database by some session.
constexpr const char* kHeldKey =
    "EXISTS (SELECT 1 FROM pg_locks AS l WHERE l.locktype = 'advisory' "
    "AND l.granted AND l.objsubid = 1 AND l.database = (SELECT oid FROM pg_database WHERE datname = "
    "current_database()) AND ((l.classid::BIGINT << 32) | l.objid::BIGINT) = %1.instancia)";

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

std::string with_alias(std::string sql, const std::string& alias) {
  for (size_t at = sql.find("%1"); at != std::string::npos; at = sql.find("%1", at)) sql.replace(at, 2, alias);
  return sql;
}

constexpr const char* kCloseUpdateControls =
    "UPDATE public.orvalis_360_controle "
    "SET status = 'error', finished_at = NOW(), message = $1, updated_at = NOW() "
    "WHERE status = 'running'";

// A run of a live process: its key is held now, or was not among the keys
// found free a grace ago (`free_param`, a JSON array of them).
std::string live_run(const std::string& alias, const std::string& free_param) {
  return "(" + alias + ".instancia IS NOT NULL AND (" + held_process_key_sql(alias) +
         " OR NOT EXISTS (SELECT 1 FROM jsonb_array_elements_text(" + free_param + "::jsonb) AS f(k) WHERE f.k::BIGINT = " +
         alias + ".instancia)))";
}

// A running control of a client that a live run is loading right now: one
// of its client rows on the same base, of the same period, running, with
// the report's detail running (`report_sql`).
std::string of_live_load(const std::string& table, const std::string& period_column, const std::string& report_sql,
                         const std::string& free_param) {
  return " AND NOT EXISTS (SELECT 1 FROM public.carga_quorvel_clientes AS lc JOIN public.carga_quorvel_execucoes AS le "
         "ON le.id_execucao = lc.id_execucao WHERE " + live_run("le", free_param) +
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

// The keys of open runs that nobody holds now; when there is any, waits the
// grace before answering, so the caller's check finds them free a second time.
nlohmann::ordered_json keys_found_free() {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  db::on_dedicated_connection([&](db::Cursor& cur) {
    if (!_table_exists(cur, "carga_quorvel_execucoes") || !_column_exists(cur, "carga_quorvel_execucoes", "instancia"))
      return;
    const bool clients = _table_exists(cur, "carga_quorvel_clientes");
    cur.execute("SELECT DISTINCT e.instancia FROM public.carga_quorvel_execucoes AS e WHERE (e.status IN "
                "('running', 'pending')" + std::string(clients ? kOpenClientOfRun : "") +
                ") AND e.instancia IS NOT NULL AND NOT " + held_process_key_sql("e"));
    for (const auto& row : cur.fetchall()) keys.push_back(row["instancia"]);
  });
  if (!keys.empty()) {
    std::chrono::milliseconds wait;
    {
      std::lock_guard<std::mutex> guard(grace().lock);
      wait = grace().wait;
    }
    std::this_thread::sleep_for(wait);
  }
  return keys;
}

}  // namespace

std::string held_process_key_sql(const std::string& alias) { return with_alias(kHeldKey, alias); }

std::string live_run(const std::string& alias) {
  return "(" + alias + ".instancia IS NOT NULL AND " + held_process_key_sql(alias) + ")";
}

std::string ended_run_sql(const std::string& alias) {
  const std::string grace = "make_interval(secs => " + std::to_string(ENDED_PROCESS_GRACE_SECONDS) + ")";
  return "(" + alias + ".instancia IS NOT NULL AND NOT " + held_process_key_sql(alias) +
         " AND pg_postmaster_start_time() < now() - " + grace + " AND COALESCE(" + alias + ".updated_at, " + alias +
         ".started_at) < now() - " + grace + ")";
}

bool runs_judged_by_process(db::Cursor& cur) {
  return _table_exists(cur, "carga_quorvel_clientes") && _column_exists(cur, "carga_quorvel_execucoes", "instancia");
}

std::string control_of_ended_run_sql(const std::string& base_sql, const std::string& started_sql,
                                     const std::string& run_match) {
  const std::string run = HOLDER_RUN, client = HOLDER_CLIENT;
  return "COALESCE((SELECT " + ended_run_sql(run) + " FROM public.carga_quorvel_clientes AS " + client +
         " JOIN public.carga_quorvel_execucoes AS " + run + " ON " + run + ".id_execucao = " + client +
         ".id_execucao WHERE ltrim(" + client + ".base, '_') = ltrim(" + base_sql + ", '_') AND " + client +
         ".started_at <= " + started_sql + " AND (" + client + ".finished_at IS NULL OR " + client +
         ".finished_at >= " + started_sql + ") AND (" + run_match + ") ORDER BY " + client + ".started_at DESC, " +
         run + ".id_execucao DESC LIMIT 1), FALSE)";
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
      {"executions", 0}, {"clients", 0}, {"pbf_controls", 0}, {"orvalis_tarnel_controls", 0}};
  // Keys found free now and, a grace later, in the closing transaction again.
  const nlohmann::ordered_json free_keys = keys_found_free();
  const db::Param free = db::Param::from_json(free_keys);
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
                      (marked ? " AND NOT " + live_run("e", "$1") : "") + " ORDER BY e.id_execucao FOR UPDATE OF e",
                  marked ? db::Params{free} : db::Params{});
      nlohmann::ordered_json dead = nlohmann::ordered_json::array();
      for (const auto& row : cur.fetchall()) dead.push_back(row["id_execucao"]);
      std::int64_t closed_clients = 0, closed_controls = 0, closed_stages = 0;
      if (clients) {
        for (const auto& id : dead) {
          const RunLeftClosed left = close_run(cur.connection(), id.get<long long>(), message);
          closed_clients += left.clients;
          closed_controls += left.update_controls;
          closed_stages += left.pbf_controls;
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
    }
    if (controls) {
      // the running controls no run is loading now
      // (the Tarnel 360 step "fiscal" loads the production panel's "Resumo")
      const std::string report = control_detail_key_sql("orvalis_360_controle");
      const bool loads_known = marked && clients;
      cur.execute(std::string(kCloseUpdateControls) +
                      (loads_known ? of_live_load("orvalis_360_controle", "quadrimestre", report, "$2") : ""),
                  loads_known ? db::Params{message, free} : db::Params{message});
      result["orvalis_tarnel_controls"] = result["orvalis_tarnel_controls"].get<std::int64_t>() + changed(cur);
    }
  });
  return result;
}

}  // namespace quorvel::settings
