// The citizens' routes of the booking portal under /a/{token} and
// /agenda/{token}: the portal and privacy pages, the web-app manifest and
// service worker, the challenge, identification, badge session and exit,
// and the service catalogue, units, calendar and request.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "booking/basics.hpp"
#include "platform/http_router.hpp"

namespace quorvel::booking {

// The client base of an active link token, or none.
std::optional<std::string> _agenda_publica_base(const std::string& token);
// The 409 answer of a booking refusal.
http::Response _agenda_recusa(const SolicitacaoRecusada& recusa);
// The data controller's contact shown by the privacy notice.
std::string _agenda_contato_do_controlador(const std::string& base);
// The guard of the identification: nothing when it may go on, else the refusal answer.
std::optional<http::Response> _agenda_porta_publica(const std::string& base, const json& payload, const std::string& ip,
                                                    const std::string& agente);
// The citizen's address behind the trusted proxies. A trusted proxy that
// sends no X-Forwarded-For at all makes every citizen share one address and
// one attempt counter: that is logged at the first such request and then
// at most once an hour.
std::string endereco_do_cidadao(const http::Request& request);

std::map<std::string, http::Handler, std::less<>> citizen_route_handlers();

}  // namespace quorvel::booking
