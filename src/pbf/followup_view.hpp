// Staff routes over one beneficiary: its follow-up records of a period, and
// the correction of its recorded sex.
#pragma once

#include "platform/http_router.hpp"

namespace quorvel::pbf {

// GET|POST /painel/pbf_saude/acompanhamento_visualizacao
http::Response pbf_acompanhamento_visualizacao(http::Request& request);
// POST /painel/pbf_saude/mudar_sexo
http::Response pbf_mudar_sexo(http::Request& request);

}  // namespace quorvel::pbf
