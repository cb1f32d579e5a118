// The report catalogue of the indicator load scheduler: the 39 reports in
// load order, their page sizes and labels, the reports that get a dashboard
// summary and those that make up a full load, and the reading of --reports.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvel::loads {

const std::vector<std::string>& report_pipeline();
const std::map<std::string, int>& report_limits();
// The label of a report key (the key itself when it has none).
std::string report_label(const std::string& key);
const std::set<std::string>& allowed_reports();
const std::set<std::string>& dashboard_cache_reports();
const std::set<std::string>& full_saude_reports();

// The run's report list in pipeline order, widened by the companion reports;
// names outside the catalogue throw std::runtime_error "Relatorio invalido: ...".
std::vector<std::string> parse_reports(const std::string& raw_reports);
// "tarnel_360" for fiscal, "orvalis360" for every other report.
std::string quorvel_task_for_report(const std::string& report);

// "9s", "2m 05s", "1h 02m 05s" (to the nearest second, a half to the even one).
std::string format_elapsed(double seconds);
// The base with only ASCII letters, digits and underscores kept.
std::string sanitize_base(const std::string& base);
// "_" + the sanitised base without its leading underscores.
std::string base_form(const std::string& base);

}  // namespace quorvel::loads
