// The special-teams panel route of the panel family: POST
// /painel/orvalis_360/equipes_especiais (form fields base, quad, forcar).
#pragma once

#include "platform/http_router.hpp"

namespace quorvel::entry {

http::Response equipes_especiais_painel(http::Request& request);

}  // namespace quorvel::entry
