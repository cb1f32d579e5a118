// Whether a first load of the demo already stands on the current demo PEC,
// read from what each load leaves behind: the update controls of the
// indicator and PBF loads (and, for the production panel, whether its table
// still holds the quadrimestre's rows), the production summary's control per fact sheet,
// the cache of active allocations. The load board's run log is no witness:
// a manual load of the same task for another period (or another client)
// clears the task's earlier finished runs.
#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "db/db.hpp"
#include "demo/demo.hpp"
#include "indicators/production_panel/storage.hpp"
#include "indicators/publication/cad_acomp.hpp"
#include "loads/runners/client_loaders.hpp"
#include "loads/tracking/control_fallback.hpp"
#include "teams/active_professionals.hpp"

namespace quorvel::demo {

namespace {

// The control rows of one client and period; a row whose load began before
// `since` (on an older PEC, the PEC replaced under it while it read, its
// later pages read from the new one), or that last succeeded before it (or
// never), counts as not loaded. A row that recorded no begin is judged by
// its last success.
std::vector<json> controls(const std::string& sql, const db::Params& params) {
  std::vector<json> rows;
  for (auto& r : db::fetch_all(sql, params)) {
    const json& fresh = r["fresh"];
    const bool on_this_pec = fresh.is_boolean() ? fresh.get<bool>() : text(r, "fresh") == "t";
    if (text(r, "status") == "success" && !on_this_pec) r["status"] = "pending";
    rows.push_back(std::move(r));
  }
  return rows;
}

bool indicator_made(const std::string& painel, const std::string& quad, const std::string& base,
                    const std::string& since) {
  if (!db::table_exists("orvalis_360_controle")) return false;
  const auto rows = controls(
      "SELECT report, status, last_success_at, updated_at, COALESCE(last_success_at >= $4::timestamptz AND COALESCE(started_at, last_success_at) >= $4::timestamptz, FALSE)"
      " AS fresh"
      " FROM public.orvalis_360_controle WHERE painel = $1 AND quadrimestre = $2"
      " AND ltrim(base, '_') = ltrim($3, '_') ORDER BY report",
      {painel, quad, base, since});
  if (rows.empty()) return false;
  json details = json::object();
  if (painel == "tarnel_360") {
    // The published table holds one quadrimestre's rows: another's load
    // leaves this one its summary and its control, not its rows.
    std::optional<std::string> stored;
    db::cursor([&](db::Cursor& cur) { stored = indicators::tarnel_360_stored_quad(cur, db::safe_base_suffix(base), painel); });
    if (stored != quad) return false;
    // The Fiscal report is one entry of the board, whatever its rows.
    const auto open = std::find_if(rows.begin(), rows.end(), [](const json& r) { return text(r, "status") != "success"; });
    details["fiscal"] = open == rows.end() ? rows.front() : *open;
    return loads::quorvel_grouped_status("tarnel_360", details) == "success";
  }
  for (const auto& r : rows) details[text(r, "report")] = r;
  // The registration table holds one quadrimestre's rows too: once another's
  // load replaced them, this one's registration is to be loaded again.
  if (details.contains("cad_acomp")) {
    std::optional<std::string> stored;
    db::cursor([&](db::Cursor& cur) { stored = indicators::cad_acomp_loaded_quad(cur, db::safe_base_suffix(base)); });
    if (stored && *stored != quad) details["cad_acomp"]["status"] = "pending";
  }
  return loads::quorvel_grouped_status("orvalis360", details) == "success";
}

bool pbf_made(const std::string& vigencia, const std::string& base, const std::string& since) {
  if (!db::table_exists("pbf_saude_controle")) return false;
  const auto rows = controls(
      "SELECT etapa, status, last_success_at, updated_at, COALESCE(last_success_at >= $3::timestamptz AND COALESCE(started_at, last_success_at) >= $3::timestamptz, FALSE)"
      " AS fresh"
      " FROM public.pbf_saude_controle WHERE vigencia = $1 AND ltrim(base, '_') = ltrim($2, '_') ORDER BY id",
      {vigencia, base, since});
  return !rows.empty() && loads::quorvel_pbf_stages_status(rows) == "success";
}

bool production_made(const std::string& year, const std::string& base, const std::string& since) {
  if (!db::table_exists("producao_resumo_controle")) return false;
  const auto& forms = loads::producao_forms();
  json wanted = json::array();
  for (const auto& f : forms) wanted.push_back(f);
  const auto done = db::fetch_one(
      "SELECT COUNT(DISTINCT ficha) AS n FROM public.producao_resumo_controle WHERE ano = $1::INTEGER"
      " AND ltrim(base, '_') = ltrim($2, '_') AND status = 'success' AND last_success_at >= $3::timestamptz"
      " AND COALESCE(started_at, last_success_at) >= $3::timestamptz"
      " AND ficha IN (SELECT jsonb_array_elements_text($4::jsonb))",
      {year, base, since, db::Param::from_json(wanted)});
  return done && common::whole_number((*done)["n"]).value_or(0) == static_cast<long long>(forms.size());
}

bool allocations_made(const std::string& base, const std::string& since) {
  if (!db::table_exists(teams::TABLE)) return false;
  return db::fetch_one(std::string("SELECT 1 FROM public.") + teams::TABLE +
                           " WHERE ltrim(base, '_') = ltrim($1, '_') AND atualizado_em >= $2::timestamptz LIMIT 1",
                       {base, since})
      .has_value();
}

}  // namespace

bool load_made(const std::string& tarefa, const std::string& periodo, const std::string& base,
               const std::string& since) {
  if (tarefa == "producao") return production_made(periodo, base, since);
  if (tarefa == "pbf_saude") return pbf_made(periodo, base, since);
  if (tarefa == "orvalis360") return indicator_made("orvalis_360", periodo, base, since);
  if (tarefa == "tarnel_360") return indicator_made("tarnel_360", periodo, base, since);
  if (tarefa == "lotacoes_ativas") return allocations_made(base, since);
  return false;
}

}  // namespace quorvel::demo
