/*
 * Maps handler names to the panel functions declared in the included headers. Each name must equal
 * the one in the main route table, since register_route_handlers throws on a name its family
 * lacks.
 */
#include "web/panel/routes.hpp"

#include "web/panel/analysis.hpp"
#include "web/panel/caches.hpp"
#include "web/panel/team_routes.hpp"

namespace quorvel::web {

std::map<std::string, http::Handler, std::less<>> panel_route_handlers() {
  return {
      {"tarnel_360_get_cache", tarnel_360_get_cache},
      {"vinculo_acompanhamento_get_cache", vinculo_acompanhamento_get_cache},
      {"vinculo_acompanhamento_set_cache", vinculo_acompanhamento_set_cache},
      {"equipes_perfil_listar", equipes_perfil_listar},
      {"equipe_perfil_gravar", equipe_perfil_gravar},
      {"groq_analysis", groq_analysis},
  };
}

}  // namespace quorvel::web
