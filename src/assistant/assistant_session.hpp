// Identification of a health professional in the assistant (CPF with an
// activation code or browser credential), the bearer sessions of one sliding
// day, and the assistant's audit rows.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/scope.hpp"
#include "platform/http_router.hpp"
#include "public_portal/guard.hpp"

namespace quorvel::assistant {

// {token, credencial, expira_em_minutos}; Recusa, IdentidadeIndisponivel or
// database errors otherwise.
nlohmann::ordered_json _identificar(const http::Request& request, const nlohmann::ordered_json& cliente,
                                    const nlohmann::ordered_json& dados);
// The live session of the request's bearer token with the professional's
// current scope (`escopo`) and CNS; AssistenteErro 401 "sessao_expirada".
nlohmann::ordered_json _sessao(const http::Request& request, const nlohmann::ordered_json& cliente);
// {prof_id, nome} of the cached professional with this CPF, or none.
std::optional<nlohmann::ordered_json> _conferir_profissional_por_cpf(const std::string& base, const std::string& cpf);
std::string _hash_token(const std::string& token);
// The bearer token of an "authorization" value, or "" when it has no
// acceptable shape.
std::string bearer_token(std::string_view authorization);
void _auditar(const std::string& acao, const nlohmann::ordered_json& cliente, const http::Request& request,
              const std::string& nome = "", const std::string& detalhe = "", db::Cursor* cur = nullptr);
// Audit of a refusal answered to the script: the blocking codes and an invalid
// CPF, refused before any check, counted in a row a minute of their code.
void _bloqueio(const http::Request& request, const nlohmann::ordered_json& cliente,
               const public_portal::Recusa& recusa);
// Deletes sessions expired or revoked more than a day ago; `ocasional`
// draws one chance in 40.
void limpar_sessoes(bool ocasional = false);

}  // namespace quorvel::assistant
