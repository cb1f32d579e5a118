// Whether the person in front of a public page is a health professional of
// the municipality with an active allocation: CPF and full name compared
// with the cache of active professionals (never the PEC itself). On top of
// it the PBF sign-in, the re-check of a professional identified earlier, the
// settings of the PBF and TV sessions, NIS masking and the PBF audit row.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/audit.hpp"
#include "public_portal/guard.hpp"

namespace quorvel::public_portal {

inline constexpr const char* MENSAGEM_RECUSA_PBF =
    "Não foi possível confirmar seus dados e uma lotação ativa neste município. Confira as informações ou procure "
    "a gestão para atualizar seu cadastro no CNES/e-SUS.";
inline constexpr const char* MENSAGEM_INDISPONIVEL =
    "Não foi possível conferir seus dados agora. Tente de novo em alguns minutos.";
inline constexpr const char* MENSAGEM_SESSAO_EXPIRADA = "Sua sessão terminou. Identifique-se de novo para continuar.";
inline constexpr int SESSAO_PBF_HORAS_PADRAO = 8;
inline constexpr int SESSAO_PBF_INATIVIDADE_MIN_PADRAO = 30;
inline constexpr int VERIFICACAO_TV_HORAS_PADRAO = 24;
inline constexpr long long CREDENCIAL_TV_SEM_PRAZO_S = 36500LL * 86400;

// The cache of professionals cannot be read now; never a refusal (callers
// answer 503 "indisponivel" with MENSAGEM_INDISPONIVEL).
class IdentidadeIndisponivel : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// NFKD, non-ASCII dropped, lower case, runs of anything but a-z and 0-9 one blank, trimmed.
std::string normalizar_nome(const Json& texto);
// The typed name (two words at least) equals one of the registered names once normalised.
bool nomes_conferem(const Json& digitado, const std::vector<Json>& cadastrados);
// {prof_id, nome, cpf} of the cached professional with that CPF whose civil or
// social name matches, the highest id first; nothing when none does.
std::optional<Json> conferir_profissional(const std::string& base, const Json& nome, const Json& cpf);
// Whether the professional is still in the cache; with details {ativa, cns}.
Json profissional_com_lotacao_ativa(const std::string& base, const Json& prof_id, const Json& cpf_hash,
                                    bool retornar_detalhes = false);
long long validade_da_sessao_pbf_s();
long long inatividade_da_sessao_pbf_s();
long long verificacao_da_tv_s();
std::string mascarar_nis(const Json& nis);

struct CamposAuditoria {
  std::string cpf_mascara;
  std::string nome;
  std::string ip;
  std::string detalhe;
  bool estrito = false;
};
// The fields of a PBF audit row of client `base`.
auth::Fields campos_pbf(const std::string& base, const CamposAuditoria& campos = {});
void auditar_pbf(const std::string& acao, const std::string& base, const CamposAuditoria& campos = {});
// The PBF sign-in: honeypot, address limit, challenge, CPF and name checks,
// CPF lockout, identity; opens a TIPO_PBF session. Answers {token,
// profissional {nome, cpf_mascara}, validade_s}; raises Recusa or
// IdentidadeIndisponivel.
Json entrar_profissional(const std::string& base, const Json& dados, const std::string& ip,
                         const std::string& agente = "");

namespace detail {
long long _numero(const std::string& chave, long long padrao, long long minimo, long long maximo);
Json _cliente_da_base(const std::string& base);
}  // namespace detail

}  // namespace quorvel::public_portal
