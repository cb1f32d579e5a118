#include "indicators/engine/log_text.hpp"

#include "db/error.hpp"
#include "db/error_text.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/page_bound.hpp"
#include "platform/log.hpp"

namespace quorvel::indicators {

namespace {

// The quoted name after `marker` in a server message ("" when absent): the
// constraint of a violation, or the column of a not-null one. Names are
// identifiers of the schema, never values.
std::string quoted_after(const std::string& message, const std::string& marker) {
  const auto at = message.find(marker + " \"");
  if (at == std::string::npos) return "";
  const auto start = at + marker.size() + 2;
  const auto end = message.find('"', start);
  return end == std::string::npos ? "" : message.substr(start, end - start);
}

}  // namespace

std::string error_log_text(const std::exception& e) { return log::safe(error_log_detail(e)); }

std::string error_log_detail(const std::exception& e) {
  const auto* db_error = dynamic_cast<const db::DbError*>(&e);
  // Errors raised on this side (a lost connection included) carry no row.
  if (!db_error || db_error->sqlstate().empty() || db_error->has_sqlstate("08")) return e.what();
  std::string text = "erro do banco de dados (SQLSTATE " + db_error->sqlstate();
  if (db_error->has_sqlstate("23")) {
    const std::string message = e.what();
    if (auto name = quoted_after(message, "constraint"); !name.empty()) text += ", restricao " + name;
    else if (auto column = quoted_after(message, "column"); !column.empty()) text += ", coluna " + column;
  }
  return text + ")";
}

std::string error_log_trace(const std::exception& e) { return log::failure_trace(e, error_log_detail); }

void log_failure(spdlog::level::level_enum level, const std::exception& e, std::string_view message) {
  // The own database away (or refusing its login) is told once by the process's outage notice.
  // A wait a page's own bound cut tells nothing of the database.
  if (!cut_by_page_bound(e) && db::refused_by_outage(e, db::OutageNotice::Refused::request, error_log_detail)) return;
  log::failure(*logger(), level, e, message, error_log_detail);
}

}  // namespace quorvel::indicators
