// The citizen on the booking portal: identification against the
// municipality's PEC registration, the badge that identifies the citizen on
// later calls (a public session; the older signed form still accepted), the
// contact and guardian check of a request, the portal's access log and the
// citizen's own request list.
#pragma once

#include <optional>
#include <string>

#include "booking/basics.hpp"
#include "db/db.hpp"

namespace quorvel::booking {

inline constexpr int IDADE_MINIMA = 18;
inline constexpr int CRACHA_VALIDADE_DIAS = 180;
inline constexpr const char* _CRACHA_VERSAO = "v1";
inline constexpr const char* MENSAGEM_SEM_CADASTRO_PEC =
    "Não encontramos seu cadastro no sistema de saúde do município. Para pedir uma vaga, vá primeiro a uma unidade"
    " de saúde e faça seu cadastro.";
inline constexpr const char* MENSAGEM_RESPONSAVEL_NAO_CONFERE =
    "Não foi possível conferir o responsável no cadastro do município. Confira o nome completo, o CPF e a data de"
    " nascimento. Se ele ainda não tem cadastro, precisa ir primeiro a uma unidade de saúde para se cadastrar.";
inline constexpr const char* MENSAGEM_DADOS_NAO_CONFEREM =
    "Não foi possível conferir seus dados no cadastro do município. Confira o nome completo, o CPF e a data de"
    " nascimento.";

// {pec_cidadao_id, nome, dt_nascimento, sexo} of the CPF's PEC registration
// (an active one first, then the earliest birth date), or none. PEC errors propagate.
std::optional<json> cadastro_no_pec(const std::string& base, const json& cpf);

struct Identificacao {
  json cpf, nome, dt_nascimento, sexo, telefone;
  bool consentimento = false;
  std::string consentimento_versao;
  std::optional<Date> hoje;
  std::string ip, agente;
};
// {cracha, paciente}; SolicitacaoRecusada for what the citizen typed
// (RecusaSemConferencia for the fields refused before the PEC is asked).
json identificar_paciente(const std::string& base, const Identificacao& dados);
// Inserts or refreshes the citizen row on the caller's transaction; its id.
long long _upsert_cidadao(db::Cursor& cur, const std::string& sufixo, const json& dados);
// One access-log row; never fails (failures are logged).
void registrar_acesso(const std::string& base, const std::string& resultado, std::optional<long long> id_cidadao = {},
                      const std::string& provedor = "", const std::string& id_no_provedor = "",
                      const std::string& email = "", const std::string& detalhe = "", const std::string& ip = "",
                      const std::string& user_agent = "");
// A refusal made before any check (a challenge missing or wrong, a badge
// that names no one, a field refused, a limit in force): counted in one row
// a minute per process, client and result, whose
// detail carries the reason and the counts (tries and addresses). Failures
// are logged only.
void registrar_recusa_sem_conferencia(const std::string& base, const std::string& resultado, const std::string& motivo,
                                      const std::string& ip, const std::string& user_agent);

// Badges.
std::string emitir_cracha(const std::string& base, long long id_cidadao, const std::string& ip = "",
                          const std::string& agente = "");
std::string _emitir_cracha_legado(const std::string& base, long long id_cidadao, std::optional<double> agora = {});
std::string _assinar(const std::string& material);
bool cracha_e_legado(const json& cracha);
std::optional<json> paciente_do_cracha(const std::string& base, const json& cracha);
std::optional<json> _paciente_do_cracha_legado(const std::string& base, const std::string& cracha,
                                               std::optional<double> agora = {});
bool encerrar_cracha(const std::string& base, const json& cracha);

struct Responsavel {
  json nome, cpf, telefone, nascimento;
};
// The contact record of a request; SolicitacaoRecusada for the guardian checks
// (RecusaSemConferencia for those refused before the guardian is looked up).
// Each check counts for the minor and for the guardian's CPF (the
// identification's per-CPF limit). A match gives its own tries back:
// failures counted before it stay, since any adult matches with their own
// data.
json validar_contato(const std::string& base, const json& id_cidadao, const Responsavel& responsavel = {},
                     std::optional<Date> hoje = std::nullopt);

// The citizen's requests, newest wished day first (limit held to 1..50).
json pedidos_do_paciente(const std::string& base, const json& id_cidadao, const json& limite = 10);

}  // namespace quorvel::booking
