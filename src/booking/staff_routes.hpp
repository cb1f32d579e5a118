// The staff routes of the booking panel under /painel/agenda/: slot ranges
// and their synchronisation with the PEC, the open-request rule, the public
// link, a professional's configuration and the service catalogue.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::booking {

// The public path prefix of the citizens' portal in the links given to staff.
inline constexpr const char* AGENDA_PREFIXO_PUBLICO = "/a";

// What every staff route reads first: the session context (401 without
// one), the client base it may act on (403 for another client's base or
// without the page "Agenda+"; 404 for an inactive client) and, for the
// routes that change state, the request values with the anti-forgery token
// checked (403 without it).
struct AgendaRequest {
  nlohmann::ordered_json context;
  std::string base;    // without leading underscores
  std::string sufixo;  // the base key of the booking tables
  std::string login;
};
AgendaRequest _agenda_context(http::Request& request, const nlohmann::ordered_json& valor);

// Free text: runs of white space collapsed to one blank, trimmed, cut to `limite`.
std::string _agenda_texto(const nlohmann::ordered_json& valor, std::size_t limite = 120);

// The public address of a link token ("/a/<token>"; "" without a token).
std::string _agenda_url_publica(const http::Request& request, const std::string& token);

// The staff handlers by the names the main route table gives them.
std::map<std::string, http::Handler, std::less<>> staff_route_handlers();

}  // namespace quorvel::booking
