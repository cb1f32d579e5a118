/*
 * Answers whether a report has a successful load and whether a client table exists, from a
 * per-thread cache while a scope is open and from the database otherwise. The scope's constructor
 * reads table existence at once; the controls wait for the first successful_control call with the
 * same suffix and quad. Whatever the cache does not cover falls back to a single query, so a
 * caller need not know whether a scope is open.
 */
#include "patient/load_control.hpp"

#include <map>
#include <memory>
#include <set>

#include "db/db.hpp"
#include "patient/context_values.hpp"
#include "patient/identity.hpp"
#include "patient/practice_rules.hpp"
#include "patient/practice_status.hpp"

namespace quorvel::patient {

namespace {

constexpr const char* CONTROL_TABLE = "orvalis_360_controle";
// Shared by the one-report and the all-reports query, so a control has the same fields whichever
// path produced it.
constexpr const char* CONTROL_COLUMNS = "status, last_success_at, finished_at, updated_at, rows_processed, message";

// asked holds the names the scope looked up and present those found; a name outside asked says
// nothing about existence. controls stays unset until first read, so an empty map means that it
// was read and held no success.
struct ContextReads {
  std::string suffix, quad;
  std::set<std::string> asked, present;
  std::optional<std::map<std::string, ordered_json>> controls;  // report -> its successful control
};

thread_local std::unique_ptr<ContextReads> current;

// Every successful control of the base and quadrimestre in one statement
// (one row per report: the control table is unique on it).
std::map<std::string, ordered_json> read_controls(const std::string& suffix, const std::string& quad) {
  std::map<std::string, ordered_json> out;
  if (!table_present(CONTROL_TABLE)) return out;
  const auto rows =
      db::fetch_all_alone(std::string("SELECT report, ") + CONTROL_COLUMNS +
                              " FROM public.orvalis_360_controle WHERE base = $1 AND painel = 'orvalis_360' "
                              "AND quadrimestre = $2 AND status = 'success' AND last_success_at IS NOT NULL",
                          {suffix, quad});
  for (auto row : rows) {
    const std::string report = value_text(field(row, "report"));
    // With the report name gone, the row has the shape the one-report query returns.
    row.erase("report");
    out.emplace(report, std::move(row));
  }
  return out;
}

}  // namespace

ContextReadScope::ContextReadScope(const std::string& suffix, const std::string& quad,
                                   const std::vector<std::string>& tables) {
  // owner_ stays false here, so the inner scope's end leaves the cache alone; its own tables are
  // not added and are looked up one by one.
  if (current) return;  // a nested scope shares the outer one
  auto reads = std::make_unique<ContextReads>();
  reads->suffix = suffix;
  reads->quad = quad;
  reads->asked.insert(tables.begin(), tables.end());
  if (!reads->asked.empty()) {
    const std::vector<std::string> names(reads->asked.begin(), reads->asked.end());
    // The same test as db::table_exists, for every name at once.
    for (const auto& row :
         db::fetch_all_alone("SELECT n FROM unnest($1::text[]) AS n WHERE to_regclass('public.' || n) "
                             "IS NOT NULL",
                             {text_array(names)}))
      reads->present.insert(value_text(field(row, "n")));
  }
  // Published only after the query has succeeded: if it throws, the thread is left without a
  // half-filled cache.
  current = std::move(reads);
  owner_ = true;
}

ContextReadScope::~ContextReadScope() {
  if (owner_) current.reset();
}

bool table_present(const std::string& table) {
  if (current && current->asked.count(table)) return current->present.count(table) > 0;
  return db::table_exists(table);
}

std::optional<ordered_json> successful_control(const std::string& suffix, const std::string& quad,
                                               const std::string& report) {
  if (current && current->suffix == suffix && current->quad == quad) {
    if (!current->controls) current->controls = read_controls(suffix, quad);
    const auto it = current->controls->find(report);
    if (it == current->controls->end()) return std::nullopt;
    return it->second;
  }
  if (!table_present(CONTROL_TABLE)) return std::nullopt;
  return db::fetch_one_alone(
      std::string("SELECT ") + CONTROL_COLUMNS +
          " FROM public.orvalis_360_controle WHERE base = $1 AND painel = 'orvalis_360' AND "
          "report = $2 AND quadrimestre = $3 AND status = 'success' AND last_success_at IS NOT NULL "
          "LIMIT 1",
      {suffix, report, quad});
}

std::string control_updated_at(const ordered_json& control) {
  const auto& last = field(control, "last_success_at");
  return iso_text(json::is_missing(last) ? field(control, "updated_at") : last);
}

long long control_rows(const ordered_json& control) { return count_value(control, {"rows_processed"}); }

}  // namespace quorvel::patient
