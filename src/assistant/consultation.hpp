// The patient of the open consultation: the checks of the attendance and
// the patient's documents, the audit row, the loaded identity and the
// indicator context cut to the professional's scope; and the check of a
// question's text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::assistant {

// The filtered context; `pergunta` only selects the audit action.
nlohmann::ordered_json _contexto(const http::Request& request, const nlohmann::ordered_json& cliente,
                                 const nlohmann::ordered_json& dados, bool pergunta = false);
// The normalised question text; AssistenteErro 422 "pergunta_invalida".
std::string _validar_pergunta(const nlohmann::ordered_json& pergunta);

}  // namespace quorvel::assistant
