// The HTML of the load tracking board, built on the server: the task cards
// (one per load task, with its latest run and client counts) and the client
// rows (the newest row of every task and client) with their task marker,
// period label and one flag per report. Every value from data goes through
// the HTML escape; only the fixed labels (character entities) and the
// fragments built here go in as they are. The markup, classes and data
// attributes are what the board page's script and style sheet rely on.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "loads/scheduler/clock.hpp"
#include "loads/tracking/board_texts.hpp"

namespace quorvel::loads {

inline constexpr const char* EMPTY_CLIENT_ROWS =
    "<tr data-empty-row=\"true\"><td colspan=\"10\" class=\"text-center text-muted py-4\">Sem execu&ccedil;&atilde;o "
    "registrada.</td></tr>";

std::string html_text(const json& value);

// (report key, label) of the flags a task's rows show, in order.
std::vector<std::pair<std::string, std::string>> quorvel_flag_config(const std::string& task_key);
json quorvel_decode_details(const json& value);
bool quorvel_flag_awaiting_summary(const json& detail);
std::string quorvel_report_duration_label(const json& detail, const Clock& clock = system_clock());
std::string quorvel_flag_class(const std::string& status);
std::string quorvel_task_marker(const std::string& task_key);
// Plain text: the PBF vigência's label, an allocation date as dd/mm/yyyy,
// any other period unchanged; "-" when empty.
std::string quorvel_period_label(const std::string& task_key, const json& value);
std::string quorvel_render_flags(const std::string& task_key, const json& client_row, const Clock& clock = system_clock());

// `latest`: task key -> latest run (null when none); `counts`: run id (as
// text) -> {success, error, ignored, running}.
std::string quorvel_render_task_cards(const std::vector<TrackingTask>& tasks, const json& latest, const json& counts,
                                      const Clock& clock = system_clock());
std::string quorvel_render_client_rows(const std::vector<json>& client_rows, const std::vector<TrackingTask>& tasks,
                                       const Clock& clock = system_clock());

}  // namespace quorvel::loads
