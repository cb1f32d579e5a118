// The panel's Power BI pages: the catalogue of the reports a user may open,
// the choice between the reports of one page, the report page with the
// viewer box and its start script, and the notice block used for short
// messages in place of a page. Tokens are the viewer script's business (it
// calls the embed token routes); no credential of a report row reaches the
// HTML.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::web {

using Context = nlohmann::ordered_json;

// <div class="alert alert-<kind> m-3">message</div>, both escaped.
std::string _report_notice(const std::string& message, const std::string& kind);

// The active rows (active_report 1 and active 1) of the client's Power BI
// table, by page, name and id; none without a base or a table.
db::Rows _powerbi_active_reports(const Context& context);

std::string _render_powerbi_catalog(const Context& context);
std::string _render_powerbi_choice(const db::Rows& reports, const std::string& selected_page_key,
                                   const std::string& fallback_config);
std::string _render_powerbi_report(const Context& context);

// application/x-www-form-urlencoded text of one value (blanks as "+").
std::string form_encode(const std::string& value);

}  // namespace quorvel::web
