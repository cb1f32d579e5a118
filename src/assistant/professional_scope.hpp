// Which indicators a professional may see in the assistant: the scope of
// each active allocation (CBO, team family, group) and of the professional,
// and the cut of a patient indicator context down to that scope. Pure
// functions of their arguments.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel::assistant {

// Scope of one allocation: lotacao_id, cbo, ine, tipo_equipe, familia,
// grupo, codigos, motivo.
nlohmann::ordered_json escopo_da_lotacao(const nlohmann::ordered_json& lotacao,
                                         const nlohmann::ordered_json& respostas = nullptr);
// Scope of a professional: codigos (catalogue order), grupos, lotacoes, motivo.
nlohmann::ordered_json escopo_do_profissional(const nlohmann::ordered_json& lotacoes,
                                              const nlohmann::ordered_json& respostas = nullptr,
                                              const nlohmann::ordered_json& lotacao_id = nullptr);
// Copies of the indicator records whose code the scope allows.
nlohmann::ordered_json filtrar_indicadores(const nlohmann::ordered_json& indicadores,
                                           const nlohmann::ordered_json& escopo);
// The context with its indicators, status, summary and warnings cut to the
// scope, plus `escopo_profissional`; the input is not modified.
nlohmann::ordered_json filtrar_contexto(const nlohmann::ordered_json& payload, const nlohmann::ordered_json& escopo);

}  // namespace quorvel::assistant
