// The clients admin page's settings of a client's PEC signed link: switch it
// on or off, set its signing key and the PEC's origin.
#pragma once

#include "platform/http_router.hpp"

namespace quorvel::web {

// POST /painel/clientes/pec_atendimento (global administrator, form token).
http::Response clientes_pec_atendimento_save(http::Request& request);

}  // namespace quorvel::web
