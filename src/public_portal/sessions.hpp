// Public sessions: who is in front of a page that has no logged-in user
// (a citizen's badge, a professional on the PBF or TV pages, a TV device).
// The bearer token is handed out once; the table keeps only its hash.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "public_portal/guard.hpp"

namespace quorvel::public_portal {

inline constexpr const char* TIPO_PBF = "pbf_profissional";
inline constexpr const char* TIPO_AGENDA = "agenda_paciente";
inline constexpr int RENOVAR_USO_A_CADA_S = 60;

// SHA-256 (hexadecimal) of "sessao|" followed by the token.
std::string hash_do_token(const std::string& token);

struct OpcoesSessao {
  std::string rotulo;
  std::string cpf_hash;
  std::string cpf_mascara;
  std::string ip;
  std::string agente;
  long long validade_s = 0;    // required: absolute lifetime in seconds
  long long inatividade_s = 0;  // 0: no idle limit
};
// Opens a session and answers its token (43 characters).
std::string criar_sessao(const std::string& tipo, const std::string& base, const std::string& pessoa_ref,
                         const OpcoesSessao& opcoes);
// The live session of the token under that type and base, or nothing;
// `agora` (epoch seconds) replaces the wall clock.
std::optional<Json> sessao_valida(const std::string& tipo, const std::string& base, const std::string& token,
                                  std::optional<double> agora = std::nullopt);
bool revogar_sessao(const std::string& tipo, const std::string& base, const std::string& token);
long long revogar_do_tipo(const std::vector<std::string>& tipos, const std::string& base);
// Deletes rows expired or revoked more than a day ago; `ocasional`: only on
// one call in 40. Failures are logged and give 0.
long long limpar_vencidas(bool ocasional = false);

}  // namespace quorvel::public_portal
