// The reminder panel's client context and its SISREG status rules route: a
// client's own rules listed, saved and deleted (default rules and e-SUS
// rules never appear in its answers).
#pragma once

#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

inline constexpr const char* CLIENTE_SEM_INTEGRACAO = "Cliente nao identificado para a integracao.";

// (client base, integration name) of a reminder panel request; `raw_base` is
// the client the request names (empty: the session's). The refusals of the
// base check pass through; HttpError 403 for an empty integration name.
std::pair<std::string, std::string> _esus_sisreg_context_client(const nlohmann::ordered_json& context,
                                                                const std::string& raw_base = "");

// POST /painel/esus_sisreg/status_rules (reminder panel; the form token for
// save and delete).
http::Response esus_sisreg_status_rules(http::Request& request);

// The handlers of the reminder panel by their names in the main route table
// (family "reminders").
std::map<std::string, http::Handler, std::less<>> reminder_handlers();

}  // namespace quorvel::web
