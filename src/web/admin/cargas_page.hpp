// Server-side filling of the load tracking page: the reading time, the
// clients eligible for a manual load and their count, the choice lists of
// the manual-load form (client, task, quadrimestre, report), the option
// lists of the current-period settings and the JSON lists the board script
// switches between when the task changes.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "settings/local_time.hpp"

namespace quorvel::web {

// (report key, title) of the per-person special reports, in registry order.
using SpecialReportList = std::function<std::vector<std::pair<std::string, std::string>>()>;
// The indicator registry installs its list at start-up; without one the
// riverside, prison and street-team reports are listed with their titles.
void set_special_report_titles(SpecialReportList list);

std::string _quorvel_current_quad_value(const settings::DateTime& now);
// Option lists: one <option> per line, no line end after the last.
std::string _quorvel_quad_options(const settings::DateTime& now);
std::string _quorvel_pbf_vigencia_options(const settings::DateTime& now);
std::string _quorvel_task_options();
std::string _quorvel_producao_year_options(const settings::DateTime& now);
std::string _quorvel_report_options();
// The clients that can take a manual load (active, not the administration
// client, with an active e-SUS connection) and their number; "Todos" last,
// not counted.
std::pair<std::string, int> _quorvel_manual_client_options();

std::string _hydrate_quorvel_cargas_template(const std::string& rendered);

}  // namespace quorvel::web
