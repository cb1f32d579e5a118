#include "loads/tracking/stale.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <tuple>

#include "db/connection.hpp"
#include "db/error_text.hpp"
#include "db/query.hpp"
#include "indicators/engine/load_end.hpp"
#include "loads/tracking/runs.hpp"
#include "platform/log.hpp"

namespace quorvel::loads {

namespace {

std::mutex& check_lock() {
  static std::mutex m;
  return m;
}
double& last_check() {
  static double last = 0.0;
  return last;
}
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void quorvel_mark_stale_running(double max_age_seconds, bool force) {
  if (!force) {
    const double now = monotonic_seconds();
    std::lock_guard<std::mutex> guard(check_lock());
    if (now - last_check() < QUORVEL_STALE_CHECK_INTERVAL_SECONDS) return;
    last_check() = now;
  }
  const long long age = std::max(300LL, static_cast<long long>(std::trunc(max_age_seconds)));
  const std::string cutoff = std::to_string(age) + " seconds";
  try {
    const bool pbf = db::table_exists("pbf_saude_controle");
    const bool orvalis = db::table_exists("orvalis_360_controle");
    auto conn = db::connect();
    // A run that recorded its process's key is judged by its process, not by
    // its silence: a live load may wait silent on a big PEC for hours.
    const std::string live = live_load_sql(*conn, "e");
    // The runs' rows first, as every write of a run's progress takes its run
    // first (touch_run): a write under way ends before, a later one finds
    // its run closed.
    const auto silent = conn->exec(
        "SELECT e.id_execucao, " + ended_load_sql(*conn, "e") + " AS ended FROM public.carga_quorvel_execucoes e "
        "WHERE (e.status = 'running' AND COALESCE(e.updated_at, e.started_at) < now() - $1::interval) OR EXISTS "
        "(SELECT 1 FROM public.carga_quorvel_clientes c WHERE c.id_execucao = e.id_execucao "
        "AND c.status IN ('running', 'pending') AND c.updated_at < now() - $1::interval) "
        "ORDER BY e.id_execucao FOR UPDATE OF e",
        {cutoff});
    // A silent run whose process has ended closes as every run of an ended
    // process does, with all it holds, "partial" when a client succeeded.
    for (const auto& row : silent.rows)
      if (row["ended"] == nlohmann::ordered_json(true))
        close_run_of_ended_process(*conn, row["id_execucao"].get<long long>(), true);
    // The rest by their silence, a live load's rows left alone: the runs
    // that recorded no key (of old), and the rows of no run.
    conn->exec(
        "UPDATE public.carga_quorvel_clientes SET status = 'error', message = $2::text, finished_at = now(), "
        "updated_at = now(), detalhes = " + closed_details_sql("$2::text") +
            " WHERE status IN ('running', 'pending') AND updated_at < now() - $1::interval AND NOT EXISTS (SELECT 1 "
            "FROM public.carga_quorvel_execucoes e WHERE e.id_execucao = carga_quorvel_clientes.id_execucao AND " +
            live + ")",
        {cutoff, std::string(STALE_CLOSING_MESSAGE)});
    // A run counts as silent only when it started and was last written
    // (every client write refreshes it) before the cutoff.
    conn->exec(
        "UPDATE public.carga_quorvel_execucoes e SET status = CASE WHEN EXISTS (SELECT 1 FROM "
        "public.carga_quorvel_clientes c WHERE c.id_execucao = e.id_execucao AND c.status = 'success') "
        "THEN 'partial' ELSE 'error' END, message = $2::text, finished_at = now(), updated_at = now() "
        "WHERE e.status = 'running' AND e.started_at < now() - $1::interval "
        "AND COALESCE(e.updated_at, e.started_at) < now() - $1::interval AND NOT EXISTS (SELECT 1 FROM "
        "public.carga_quorvel_clientes c WHERE c.id_execucao = e.id_execucao AND c.status IN ('running', 'pending')) "
        "AND NOT " + live,
        {cutoff, std::string(STALE_CLOSING_MESSAGE)});
    for (const auto& [exists, table, period] :
         {std::tuple{pbf, "pbf_saude_controle", "vigencia"}, std::tuple{orvalis, "orvalis_360_controle", "quadrimestre"}}) {
      if (!exists) continue;
      // a control of a client and period that a live run is loading stays
      const bool of_client = column_present(*conn, table, "base") && column_present(*conn, table, period);
      const std::string loaded_live =
          !of_client ? std::string()
                     : std::string(" AND NOT EXISTS (SELECT 1 FROM public.carga_quorvel_clientes lc JOIN "
                                   "public.carga_quorvel_execucoes e ON e.id_execucao = lc.id_execucao WHERE ") +
                           live + " AND lc.status IN ('running', 'pending') AND ltrim(lc.base, '_') = ltrim(" +
                           table + ".base, '_') AND e.periodo = " + table + "." + period + ")";
      // and so does one under the key of a live run's load
      const std::string held_live =
          std::string(table) != "orvalis_360_controle" || !column_present(*conn, table, "carga_dona")
              ? std::string()
              : " AND NOT EXISTS (SELECT 1 FROM public.carga_quorvel_execucoes e WHERE e.id_execucao = " +
                    indicators::load_key_run_sql(std::string(table) + ".carga_dona") + " AND " + live + ")";
      conn->exec(std::string("UPDATE public.") + table +
                     " SET status = 'error', finished_at = now(), updated_at = now(), message = $2::text "
                     "WHERE status = 'running' AND updated_at < now() - $1::interval" + loaded_live + held_live,
                 {cutoff, std::string(STALE_CLOSING_MESSAGE)});
    }
    conn->commit();
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> guard(check_lock());
      last_check() = 0.0;
    }
    // The own database that cannot be used now: a pass put off, told by the process's outage notice.
    if (!db::put_off_by_outage(e))
      log::error_with_trace(*log::channel("app.routes"), e, "Falha ao encerrar registros obsoletos do quorvel de cargas.");
  }
}

}  // namespace quorvel::loads
