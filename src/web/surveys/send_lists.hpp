// The survey send lists of the session's client: the units (by CNES) and
// the professionals (by CNS or CPF) whose attendances receive the survey.
// The rules and their checks belong to the messaging runtime; these routes
// authorise, read the form and shape the answer. Changes need the form token.
#pragma once

#include <map>
#include <string>

#include "platform/http_router.hpp"

namespace quorvel::web {

// POST /painel/pesquisa_satisfacao/whatsapp_unit_rules
http::Response pesquisa_satisfacao_whatsapp_unit_rules(http::Request& request);
// POST /painel/pesquisa_satisfacao/whatsapp_professional_rules
http::Response pesquisa_satisfacao_whatsapp_professional_rules(http::Request& request);

// The survey routes by their names in the main route table (family "surveys").
std::map<std::string, http::Handler, std::less<>> survey_handlers();

}  // namespace quorvel::web
