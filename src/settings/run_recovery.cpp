#include "settings/run_recovery.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "db/ddl.hpp"

namespace quorvel::settings {

namespace {

// NOW() is the transaction's start time: every row closed by one call gets
// the same instant.
constexpr const char* kCloseRuns =
    "UPDATE public.carga_quorvel_execucoes AS e "
    "SET status = 'error', finished_at = NOW(), message = $1, updated_at = NOW() "
    "WHERE (e.status IN ('running', 'pending')";

constexpr const char* kOpenClientOfRun =
    " OR EXISTS (SELECT 1 FROM public.carga_quorvel_clientes AS c "
    "WHERE c.id_execucao = e.id_execucao AND c.status IN ('running', 'pending'))";

// Each open entry of `detalhes` gets the closing keys merged in; other entries
// (and a value that is not an object at all) stay as they are.
constexpr const char* kCloseClients =
    "UPDATE public.carga_quorvel_clientes AS c "
    "SET status = 'error', message = $1, finished_at = NOW(), updated_at = NOW(), "
    "detalhes = CASE "
    "  WHEN c.detalhes IS NULL THEN '{}'::jsonb "
    "  WHEN jsonb_typeof(c.detalhes::jsonb) <> 'object' THEN c.detalhes::jsonb "
    "  ELSE COALESCE((SELECT jsonb_object_agg(d.key, CASE "
    "      WHEN jsonb_typeof(d.value) = 'object' AND d.value ->> 'status' IN ('running', 'pending') "
    "      THEN d.value || jsonb_build_object('status', 'error', 'message', $2::text, "
    "                                         'finished_at', to_jsonb(NOW()), 'updated_at', to_jsonb(NOW())) "
    "      ELSE d.value END) "
    "    FROM jsonb_each(c.detalhes::jsonb) AS d), '{}'::jsonb) "
    "END "
    "WHERE c.status IN ('running', 'pending')";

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

constexpr const char* kClosePbfControls =
    "UPDATE public.pbf_saude_controle "
    "SET status = 'error', finished_at = NOW(), message = $1, updated_at = NOW() "
    "WHERE status = 'running'";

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
// the report's detail running (`report_sql`, none for the PBF stages).
std::string of_live_load(const std::string& table, const std::string& period_column, const std::string& report_sql,
                         const std::string& free_param) {
  std::string sql =
      " AND NOT EXISTS (SELECT 1 FROM public.carga_quorvel_clientes AS lc JOIN public.carga_quorvel_execucoes AS le "
      "ON le.id_execucao = lc.id_execucao WHERE " + live_run("le", free_param) +
      " AND lc.status = 'running' AND ltrim(lc.base, '_') = ltrim(" + table + ".base, '_') AND le.periodo = " + table +
      "." + period_column;
  if (!report_sql.empty())
    sql += " AND jsonb_typeof(lc.detalhes::jsonb -> " + report_sql + ") = 'object' AND lc.detalhes::jsonb -> " +
           report_sql + " ->> 'status' = 'running'";
  return sql + ")";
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

// The periods whose running PBF stages this pass stopped: a PBF client row
// this very pass closed (its run's process gone) was loading the period, and
// no load of it holds the client's PBF lock now (`pbf_load_held`).
nlohmann::ordered_json stopped_pbf_periods(db::Cursor& cur, const PbfLoadHeld& pbf_load_held,
                                           const std::string& message) {
  nlohmann::ordered_json stopped = nlohmann::ordered_json::array();
  cur.execute("SELECT DISTINCT p.base, p.vigencia FROM public.pbf_saude_controle AS p WHERE p.status = 'running' "
              "AND EXISTS (SELECT 1 FROM public.carga_quorvel_clientes AS dc JOIN public.carga_quorvel_execucoes AS de "
              "ON de.id_execucao = dc.id_execucao WHERE de.tarefa = 'pbf_saude' AND de.periodo = p.vigencia "
              "AND ltrim(dc.base, '_') = ltrim(p.base, '_') AND dc.status = 'error' AND dc.message = $1 "
              "AND dc.finished_at = NOW())",
              {message});
  for (const auto& row : cur.fetchall()) {
    const std::string base = row["base"].get<std::string>();
    const std::string vigencia = row["vigencia"].get<std::string>();
    if (!pbf_load_held(cur, base, vigencia)) stopped.push_back(nlohmann::ordered_json::array({base, vigencia}));
  }
  return stopped;
}

}  // namespace

std::string held_process_key_sql(const std::string& alias) { return with_alias(kHeldKey, alias); }

std::string live_run(const std::string& alias) {
  return "(" + alias + ".instancia IS NOT NULL AND " + held_process_key_sql(alias) + ")";
}

namespace detail {

void set_free_key_grace(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> guard(grace().lock);
  grace().wait = wait;
}

}  // namespace detail

nlohmann::ordered_json finalize_interrupted_quorvel_runs(const PbfLoadHeld& pbf_load_held) {
  if (!pbf_load_held) throw std::invalid_argument("finalize_interrupted_quorvel_runs: no PBF lock rule");
  nlohmann::ordered_json result = {
      {"executions", 0}, {"clients", 0}, {"pbf_controls", 0}, {"orvalis_tarnel_controls", 0}};
  // Keys found free now and, a grace later, in the closing transaction again.
  const nlohmann::ordered_json free_keys = keys_found_free();
  const db::Param free = db::Param::from_json(free_keys);
  // One transaction on a connection of its own: everything is closed or nothing.
  db::on_dedicated_connection([&](db::Cursor& cur) {
    const bool runs = _table_exists(cur, "carga_quorvel_execucoes");
    const bool clients = _table_exists(cur, "carga_quorvel_clientes");
    const bool pbf = _table_exists(cur, "pbf_saude_controle");
    const bool controls = _table_exists(cur, "orvalis_360_controle");
    // Runs that record their process's key can be told live; the others cannot.
    const bool marked = runs && _column_exists(cur, "carga_quorvel_execucoes", "instancia");
    const std::string message = INTERRUPTED_ERROR_MESSAGE;

    // Runs first: once their client rows are closed, a run marked final while
    // one of its clients was still open could no longer be found.
    if (runs) {
      cur.execute(std::string(kCloseRuns) + (clients ? kOpenClientOfRun : "") + ")" +
                      (marked ? " AND NOT " + live_run("e", "$2") : ""),
                  marked ? db::Params{message, free} : db::Params{message});
      result["executions"] = changed(cur);
    }
    if (clients) {
      const std::string of_live_run = " AND NOT EXISTS (SELECT 1 FROM public.carga_quorvel_execucoes AS k "
                                      "WHERE k.id_execucao = c.id_execucao AND " + live_run("k", "$3") + ")";
      cur.execute(std::string(kCloseClients) + (marked ? of_live_run : ""),
                  marked ? db::Params{message, message, free} : db::Params{message, message});
      result["clients"] = changed(cur);
    }
    const bool loads_known = marked && clients;
    if (pbf && runs && clients) {
      const db::Param stopped = db::Param::from_json(stopped_pbf_periods(cur, pbf_load_held, message));
      cur.execute(std::string(kClosePbfControls) +
                      " AND EXISTS (SELECT 1 FROM jsonb_array_elements($2::jsonb) AS s "
                      "WHERE s ->> 0 = pbf_saude_controle.base AND s ->> 1 = pbf_saude_controle.vigencia)" +
                      (loads_known ? of_live_load("pbf_saude_controle", "vigencia", "", "$3") : ""),
                  loads_known ? db::Params{message, stopped, free} : db::Params{message, stopped});
      result["pbf_controls"] = changed(cur);
    }
    if (controls) {
      // the Tarnel 360 step "fiscal" loads the production panel's "Resumo"
      const std::string report = "(CASE WHEN orvalis_360_controle.painel = 'tarnel_360' AND orvalis_360_controle.report = 'Resumo' "
          "THEN 'fiscal' ELSE orvalis_360_controle.report END)";
      cur.execute(std::string(kCloseUpdateControls) +
                      (loads_known ? of_live_load("orvalis_360_controle", "quadrimestre", report, "$2") : ""),
                  loads_known ? db::Params{message, free} : db::Params{message});
      result["orvalis_tarnel_controls"] = changed(cur);
    }
  });
  return result;
}

}  // namespace quorvel::settings
