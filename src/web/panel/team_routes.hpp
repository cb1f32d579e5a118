// The panel's team-profile routes: the list of a client's teams with their
// modality profiles, and the save of the modality chosen for one team.
#pragma once

#include "platform/http_router.hpp"

namespace quorvel::web {

// POST /painel/orvalis_360/equipes_perfil (form: base, quad)
http::Response equipes_perfil_listar(http::Request& request);
// POST /painel/orvalis_360/equipe_perfil (form: equipe, opcao, base)
http::Response equipe_perfil_gravar(http::Request& request);

}  // namespace quorvel::web
