// The assistant's JSON API under /api/pec-assistente, called across origins
// by the browser script in the client's PEC page: exact-origin CORS, bearer
// sessions, and one error answer shape for every refusal.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::assistant {

// The answer engine: (base suffix, filtered context, question as sent,
// permitted codes, last code) -> {resposta, origem, codigo}.
using AnswerEngine = std::function<nlohmann::ordered_json(
    const std::string& base, const nlohmann::ordered_json& contexto, const nlohmann::ordered_json& pergunta,
    const std::optional<std::set<std::string>>& codigos_permitidos, const std::string& ultimo_codigo)>;
// Set by the composition; without one a question gets the generic
// unavailable answer.
void set_answer_engine(AnswerEngine engine);

// JSON answer with the base headers and, for a non-empty origin, the
// cross-origin headers of that origin.
http::Response _resposta(const nlohmann::ordered_json& dados, int status = 200, const std::string& origem = "");
// The request body as a JSON object (AssistenteErro on every refusal).
nlohmann::ordered_json _dados(const http::Request& request);

http::RouteGroup router();

}  // namespace quorvel::assistant
