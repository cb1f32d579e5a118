// Full-load state of a period over the manual-generation reports.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/engine/catalogue.hpp"

namespace quorvel::indicators {

// {report_count, success_count, started_at, first_completed_at, completed_at,
// rows_processed} over the "orvalis_360" rows of MANUAL_ORVALIS_REPORTS.
// Times are the server's text form, null when no row matches.
nlohmann::ordered_json orvalis_full_report_state(db::Cursor& cur, const std::string& base, const std::string& quad);
// The reports of the full-load list (in its order) without a successful
// control of the period: the ones whose results are not loaded.
KeyList orvalis_reports_not_loaded(db::Cursor& cur, const std::string& base, const std::string& quad);
// Every report of the full-load list has a successful control.
bool orvalis_full_load_ready(db::Cursor& cur, const std::string& base, const std::string& quad);
// Row locks on the full-load reports' controls (ascending report key) until
// the caller's transaction ends; reports without a row are not locked.
void lock_orvalis_full_load_controls(db::Cursor& cur, const std::string& base, const std::string& quad);

}  // namespace quorvel::indicators
