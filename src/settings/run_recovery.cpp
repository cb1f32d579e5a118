#include "settings/run_recovery.hpp"

#include <algorithm>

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

constexpr const char* kNotOfKeptRun =
    " AND NOT EXISTS (SELECT 1 FROM public.carga_quorvel_execucoes AS k "
    "WHERE k.id_execucao = c.id_execucao AND k.pid IS NOT DISTINCT FROM $3::integer AND $3::integer IS NOT NULL)";

constexpr const char* kClosePbfControls =
    "UPDATE public.pbf_saude_controle "
    "SET status = 'error', finished_at = NOW(), message = $1, updated_at = NOW() "
    "WHERE status = 'running'";

constexpr const char* kCloseUpdateControls =
    "UPDATE public.orvalis_360_controle "
    "SET status = 'error', finished_at = NOW(), message = $1, updated_at = NOW() "
    "WHERE status = 'running'";

std::int64_t changed(db::Cursor& cur) { return std::max<std::int64_t>(cur.rowcount(), 0); }

// True when public.<table> exists, asked on the given cursor.
bool _table_exists(db::Cursor& cur, const std::string& table) {
  cur.execute("SELECT to_regclass($1) AS regclass", {"public." + table});
  auto row = cur.fetchone();
  if (!row || row->empty()) return false;
  const auto& value = row->contains("regclass") ? (*row)["regclass"] : row->begin().value();
  return !value.is_null();
}

}  // namespace

nlohmann::ordered_json finalize_interrupted_quorvel_runs(std::optional<long long> keep_pid) {
  nlohmann::ordered_json result = {
      {"executions", 0}, {"clients", 0}, {"pbf_controls", 0}, {"orvalis_tarnel_controls", 0}};
  // One transaction on a connection of its own: everything is closed or nothing.
  db::on_dedicated_connection([&](db::Cursor& cur) {
    const bool runs = _table_exists(cur, "carga_quorvel_execucoes");
    const bool clients = _table_exists(cur, "carga_quorvel_clientes");
    const bool pbf = _table_exists(cur, "pbf_saude_controle");
    const bool controls = _table_exists(cur, "orvalis_360_controle");
    const std::string message = INTERRUPTED_ERROR_MESSAGE;

    // Runs first: once their client rows are closed, a run marked final while
    // one of its clients was still open could no longer be found.
    if (runs) {
      // (status open OR an open client) AND not a run of the kept process
      cur.execute(std::string(kCloseRuns) + (clients ? kOpenClientOfRun : "") +
                      ") AND (e.pid IS DISTINCT FROM $2::integer OR $2::integer IS NULL)",
                  {message, db::Param(keep_pid)});
      result["executions"] = changed(cur);
    }
    if (clients) {
      cur.execute(std::string(kCloseClients) + (runs ? kNotOfKeptRun : ""), {message, message, db::Param(keep_pid)});
      result["clients"] = changed(cur);
    }
    if (pbf) {
      cur.execute(kClosePbfControls, {message});
      result["pbf_controls"] = changed(cur);
    }
    if (controls) {
      cur.execute(kCloseUpdateControls, {message});
      result["orvalis_tarnel_controls"] = changed(cur);
    }
  });
  return result;
}

}  // namespace quorvel::settings
