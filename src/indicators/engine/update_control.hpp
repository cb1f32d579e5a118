// Update control of the indicator engine: one row of orvalis_360_controle per
// client base, panel, report and quadrimestre, its write rule, its reads and
// serialised form, the load page answer and the derived controls (care-line
// rebuild, overall "geral" control). Every operation runs on the caller's
// cursor and transaction and never commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/engine/catalogue.hpp"

namespace quorvel::indicators {

using Control = std::optional<nlohmann::ordered_json>;

// The team-profile snapshot row, whose state a status write never clears.
inline constexpr const char* REPORT_EQUIPES_PERFIL = "equipes_perfil";

// One insert-or-update on the unique key. A write without `state` stores {}
// (kept as it is for the team-profile snapshot row). The processed-row
// count restarts only on the first page of a load (`first_page`: it becomes
// `rows_change`); every other write adds `rows_change` to it. The first page
// also writes the request's load key (RequestState::load_owner) as the
// report's holder (`carga_dona`) with its start (`carga_iniciada_em`; the
// `started_at` of a control moves with each page "running"), the key it
// replaces (`carga_anterior`) and,
// when that load was still running, that key as the one it took the report
// from (`substituidas`, see indicators/engine/load_end.hpp); every other
// write keeps them.
void set_update_control(db::Cursor& cur, const std::string& base, const std::string& painel,
                        const std::string& report, const std::string& quad, const std::string& status,
                        std::optional<std::int64_t> last_id = std::nullopt,
                        const std::optional<nlohmann::ordered_json>& state = std::nullopt, std::int64_t rows_change = 0,
                        const std::optional<std::string>& message = std::nullopt, bool first_page = false);

// A load page's write of its progress on its report's control (the page's
// "running", "success" or "error"): the same write as set_update_control,
// held only while that control is still "running" under the load's key
// (`owner`; "" for a load whose driver sent none, which holds a control
// taken without one), in the one statement. False when nothing was written:
// the load was closed since (its service's stop, a recovery, a cut) or
// another load holds the report now.
bool set_load_control(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report,
                      const std::string& quad, const std::string& owner, const std::string& status,
                      std::optional<std::int64_t> last_id, const nlohmann::ordered_json& state,
                      std::int64_t rows_change, const std::string& message);

Control get_update_control(db::Cursor& cur, const std::string& base, const std::string& painel,
                           const std::string& report, const std::string& quad);
Control get_update_control_for_update(db::Cursor& cur, const std::string& base, const std::string& painel,
                                      const std::string& report, const std::string& quad);
// SQL condition (on `cur`'s database): the running control `alias` (an
// `orvalis_360_controle` row) belongs to a load whose run has ended, so
// nothing of it is under way whatever it says. Under a run's key
// (load_key_run_sql): that run is closed, gone, or judged ended
// (settings::ended_run_sql). Under no run's key: the run that began it (a run
// of the client and the control's quadrimestre whose client row loads the
// report and was open when the control began) is judged ended
// (settings::control_of_ended_run_sql). FALSE where the runs cannot be told by
// their process (settings::runs_judged_by_process). The one judgement of the
// pages that show a control and of the loads it would hold back
// (load_in_progress).
std::string ended_load_control_sql(db::Cursor& cur, const std::string& alias);
// SQL condition: the control `alias` is of a load a run drives (under a
// run's key, or begun by a run, as ended_load_control_sql reads it), so that
// judgement alone tells its life; FALSE for a load of no run (a page-driven
// one), which has no process to judge, and where the runs cannot be judged.
std::string load_control_of_a_run_sql(db::Cursor& cur, const std::string& alias);
// The control as a page shows it: the stored one, except that one still
// "running" whose load has ended (ended_load_control_sql), its close
// unwritten (the load service stopped while the own database was away, or
// killed), is shown interrupted (settings::show_as_ended), as the board shows
// that run. Writes nothing.
Control get_shown_update_control(db::Cursor& cur, const std::string& base, const std::string& painel,
                                 const std::string& report, const std::string& quad);
// The 16 overall-score report keys then "tarnel_360", each a control or null.
nlohmann::ordered_json get_update_controls(db::Cursor& cur, const std::string& base, const std::string& quad);

// ISO 8601 text of a timestamp as the server writes it ("2025-01-01 08:00:00.5-03"
// -> "2025-01-01T08:00:00.500000-03:00").
std::string iso_timestamp(const std::string& server_text);
Control serialize_controle(const std::optional<nlohmann::ordered_json>& row);

nlohmann::ordered_json incremental_minimal_payload(const std::string& report, std::int64_t page_rows,
                                                   std::int64_t last_id, std::int64_t processed_rows,
                                                   const Control& controle = std::nullopt,
                                                   const std::optional<nlohmann::ordered_json>& state = std::nullopt);

// Gives a care-line report whose rows are stored but that has no control row
// a successful control; an existing row (also "error" or "running") is
// returned as it is.
Control ensure_linha_cuidado_update_control(db::Cursor& cur, const std::string& base, const std::string& painel,
                                            const std::string& report, const std::string& quad);

// The "geral" control of a period: the stored marker, or one recognised from
// a full load published without it, or a pending record. Writes nothing.
nlohmann::ordered_json get_orvalis_geral_update_control(db::Cursor& cur, const std::string& base,
                                                        const std::string& quad);

// The period's results as the overall dashboard tells them: partial while
// its "geral" control is not a success (no complete load registered: the
// dashboard's "Carga completa pendente") or a report of the full load has no
// successful load; `missing` lists those reports in the full load's order.
// Without the control table nothing is loaded. Writes nothing.
struct PartialResults {
  bool partial = true;
  KeyList missing;
};
PartialResults orvalis_partial_results(db::Cursor& cur, const std::string& base, const std::string& quad);

}  // namespace quorvel::indicators
