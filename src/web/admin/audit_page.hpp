// The audit log page ("Logs de usuários"): the caller's scope and totals,
// five summary cards, the filter form, one page of events and the pager,
// built on the server from the audit trail.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// The whole page from the rendered template (only its first style block is
// kept) and the request context.
std::string _hydrate_log_users_template(const std::string& rendered, const nlohmann::ordered_json& context);

}  // namespace quorvel::web
