// The load-page cycle: one page of a report loaded from the client's PEC
// database into its per-client table, with the report's update control kept
// in step. Every family that loads a per-client table page by page runs it
// with its own page source, store and dashboard:
//
//   no open competence month  -> the dashboard, nothing touched;
//   first page                -> the family's clear-up and "running"
//                                ("Atualizacao iniciada"), refused while
//                                another load of the report (of any
//                                quadrimestre) is in progress;
//   every page                -> the page read from the PEC, its progress,
//                                the store (batch writer), the status rule,
//                                the control write ("running"/"success"),
//                                all committed together, held only while
//                                the control is still the load's;
//   a control no longer the load's -> rolled back, refused, nothing written;
//   a failure                 -> rolled back, the control says "error".
//
// The writes of a page hold the client's load lock, so the pages of two loads
// of one client never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "indicators/engine/load_end.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/update_control.hpp"

namespace quorvel::indicators {

// (count of source records of the page, next resume key).
using PageProgress = std::pair<std::int64_t, std::int64_t>;

struct LoadCycle {
  std::string label;  // in logs and error texts ("C1 Mais Acesso", the configuration's label)

  // First page: delete what the page run will write again (on the local cursor).
  std::function<void(db::Cursor&)> clear;
  // The page query on the PEC session (every row fetched).
  std::function<db::Rows(pec::Cursor&)> read;
  // The page's progress from its rows; none: the metadata row rule
  // (`__page_total_rows`, `__page_next_last_id` of the first row), after
  // which rows without `order_by` are dropped.
  std::function<PageProgress(const db::Rows&, std::int64_t last_id)> progress;
  // Keep only the rows of the open competence months.
  bool filter_open_months = true;
  // Work on the rows after the progress is known that still reads the PEC
  // (optional).
  std::function<db::Rows(pec::Cursor&, db::Rows)> prepare;
  // The write of the page's rows on the local cursor; returns the number of
  // rows offered to the table.
  std::function<std::int64_t(db::Cursor&, const db::Rows&)> store;
  // Work after the store, inside the same transaction, told the status (optional).
  std::function<void(db::Cursor&, const std::string& status)> after_store;
  // A page whose rows go into the table as the server sends them may read
  // and write them as text instead of records (read/store then unused): the
  // page query's rows kept as text, and the write of the rows at the given
  // positions of it. The progress is the metadata row rule; then the rows
  // without `order_by` and, with filter_open_months, those of a closed month
  // are left out. No `prepare` runs.
  std::function<db::TextRows(pec::Cursor&)> read_text;
  std::function<std::int64_t(db::Cursor&, const db::TextRows&, const std::vector<int>& rows)> store_text;
  // The report's dashboard payload for a control record.
  std::function<ordered_json(db::Cursor&, const Control&)> dashboard;
  // The full answer also carries `processed_rows`.
  bool full_answer_processed_rows = false;
  // The info line of a page: (label, page count, kept rows, seconds).
  std::string page_log = "{} | ids_lote={} | linhas={} | tempo={:.2f}s";
  // The line's second figure is the distinct persons (`order_by`) of the
  // rows kept instead of the page count.
  bool log_kept_persons = false;
};

// Runs one page for the request. The PEC session of `handles` is open (a
// load page); every handle is closed before the answer is returned.
http::Response run_load_page(const EngineRequest& req, Handles& handles, const LoadCycle& cycle);

// The words of a page's failure on its report's control: a later page's
// only while its control is still its load's (set_load_control); a first
// page's failure before it took the control (begin_report_load) only while
// no load of the report is in progress, so it never ends another load.
void record_page_failure(db::Cursor& cur, const EngineRequest& req, bool first_page, const std::string& message);

// The answer of a load page that may not write: its load was closed,
// another load took its report over, or its key is none the report knows
// (`claim`). 409 in the words of its cause (refused_page_message) with
// LOAD_TAKEN_KEY and the cause's LOAD_REFUSAL_REASON_KEY, so its driver stops
// and tells it; one line of the log says so. Every handle is closed.
http::Response refused_page_answer(const EngineRequest& req, Handles& handles, const ReportClaim& claim);

// The answer of a first page refused because another load of its report is
// in progress (begin_report_load said so): nothing it began is kept, every
// handle is closed, one line of the log says so; 409 LOAD_IN_PROGRESS_MESSAGE.
http::Response load_in_progress_answer(const EngineRequest& req, Handles& handles);

// The answer of a load whose quadrimestre has no open competence month: the
// report's dashboard as it stands, with no page read and nothing written
// (not even the control), and every handle closed.
http::Response closed_months_answer(const EngineRequest& req, Handles& handles,
                                    const std::function<ordered_json(db::Cursor&, const Control&)>& dashboard);

// The cycle's metadata-row progress rule.
PageProgress metadata_row_progress(const db::Rows& rows, std::int64_t last_id);
// The same rule on rows kept as text.
PageProgress metadata_row_progress(const db::TextRows& rows, std::int64_t last_id);
// The positions of the rows a text page stores: those with `order_by`, and
// with `open_months` given, only those whose `competencia` is one of them.
std::vector<int> stored_text_rows(const db::TextRows& rows, const std::vector<std::string>* open_months);

// A load page's PEC statements are planned from row estimates far above what
// they read, and the server would spend seconds compiling each of them for a
// single run: the page's PEC transaction runs without JIT (the results are the
// same). Servers older than the setting are left as they are. The nominal
// lists read the own database the same way: a page or an export batch is a
// short read whose estimate may cross the JIT threshold.
inline constexpr const char* kPageWithoutJitSql =
    "SELECT CASE WHEN current_setting('jit', TRUE) IS NOT NULL THEN set_config('jit', 'off', TRUE) END";
void without_jit(pec::Cursor& pcur);
void without_jit(db::Cursor& cur);

// Where the last load page run on this thread spent its time (seconds):
// reading the PEC and writing the own database.
struct LoadPageTimes {
  double pec = 0;
  double local = 0;
  std::int64_t rows = 0;
};
LoadPageTimes last_load_page_times();
// For the pages that do not run through the load cycle: their own split.
void note_load_page_times(const LoadPageTimes& times);

inline constexpr const char* CLOSED_MONTHS_MESSAGE =
    "Competencias bloqueadas: geracao permitida somente ate o 10o dia util do mes seguinte.";

}  // namespace quorvel::indicators
