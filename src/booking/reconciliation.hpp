// Reconciliation of citizens' requests with the PEC agenda: which PEC
// appointment answers which request, the linking of citizens and guardians
// to their PEC registrations by CPF pseudonym, the reading of the candidate
// appointments, and the run that confirms, re-times or returns requests to
// the queue with their history entries. The PEC is only ever read.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "booking/basics.hpp"
#include "pec/session.hpp"

namespace quorvel::booking {

inline constexpr int DIAS_DEPOIS_DA_DATA_PEDIDA = 60;
inline constexpr int REBUSCA_DO_CIDADAO_SEGUNDOS = 120;
inline constexpr const char* MOTIVO_CANCELADO = "o agendamento do PEC foi cancelado ou excluído";

// ------------------------------------------------------------------ statements of a run
//
// The statements a run sends, in its order (the CBOs of the services apart);
// named so that a baseline can send the very same texts.

// The client's open requests ($1 base suffix, $2 days after the wished day;
// the run appends " AND s.id_cidadao = $3" for one citizen).
inline constexpr const char* CONSULTA_PEDIDOS =
    "SELECT s.id, s.situacao, s.data_atendimento, s.created_at, s.pec_agendado_id, s.id_servico,"
    " v.pec_unidade_id, v.pec_lotacao, v.pec_profissional_id, v.pec_cbo_id, s.id_cidadao, c.pec_cidadao_id"
    " FROM public.agenda_solicitacao s JOIN public.agenda_vaga v ON v.id = s.id_vaga"
    " JOIN public.agenda_cidadao c ON c.id = s.id_cidadao"
    " WHERE s.base = $1 AND ((s.situacao = 'solicitada' AND s.data_atendimento >= CURRENT_DATE - $2::int)"
    " OR (s.situacao = 'confirmada' AND COALESCE(s.pec_agendado_em::date, s.data_atendimento) >= CURRENT_DATE))";
// Guardians named on open requests still to be looked up ($1 suffix, $2 interval).
inline constexpr const char* CONSULTA_RESPONSAVEIS_PENDENTES =
    "SELECT id, responsavel_cpf_hash AS cpf_hash, responsavel_cpf_mascara AS cpf_mascara"
    " FROM public.agenda_solicitacao WHERE base = $1 AND responsavel_cpf_hash <> ''"
    " AND responsavel_conferido_pec IS NOT TRUE AND situacao IN ('solicitada', 'confirmada')"
    " AND (responsavel_busca_em IS NULL OR responsavel_busca_em < NOW() - $2::interval)";
// Citizens still missing a PEC link or a confirmed age ($1 suffix, $2 interval).
inline constexpr const char* CONSULTA_CIDADAOS_PENDENTES =
    "SELECT id, cpf_hash, cpf_mascara FROM public.agenda_cidadao WHERE base = $1"
    " AND (pec_cidadao_id IS NULL OR idade_conferida_pec IS NOT TRUE)"
    " AND (pec_busca_em IS NULL OR pec_busca_em < NOW() - $2::interval)";
// PEC: the other records of the citizens' CPFs ($1 the linked records); a
// record is already its own equivalent.
inline constexpr const char* CONSULTA_EQUIVALENTES =
    "SELECT g.co_seq_cidadao AS guardado, o.co_seq_cidadao AS outro"
    " FROM unnest($1::bigint[]) AS k(codigo) JOIN tb_cidadao g ON g.co_seq_cidadao = k.codigo"
    " JOIN tb_cidadao o ON o.nu_cpf = g.nu_cpf WHERE g.nu_cpf IS NOT NULL AND g.nu_cpf <> ''"
    " AND o.co_seq_cidadao <> g.co_seq_cidadao";
// PEC: the appointments of those records over the wished days ($1 records,
// $2 first day, $3 the day after the last) and the stored ones ($4).
// Arrays are joined as sets: a long array under ANY would be scanned once per PEC row.
inline constexpr const char* CONSULTA_CANDIDATOS =
    "WITH alvo AS (SELECT a.co_seq_agendado FROM unnest($1::bigint[]) AS k(codigo)"
    "  JOIN tb_prontuario p ON p.co_cidadao = k.codigo JOIN tb_agendado a ON a.co_prontuario = p.co_seq_prontuario"
    "  WHERE a.hr_inicial_agendado >= $2::date"
    "  AND a.hr_inicial_agendado < $3::date"
    " UNION SELECT unnest($4::bigint[]))"
    " SELECT a.co_seq_agendado, a.hr_inicial_agendado, a.st_agendado, a.co_lotacao_agendada,"
    " l.co_prof, l.co_unidade_saude, l.co_cbo, p.co_cidadao, pr.no_profissional_filtro AS profissional,"
    " u.no_unidade_saude AS unidade"
    " FROM alvo JOIN tb_agendado a ON a.co_seq_agendado = alvo.co_seq_agendado"
    " JOIN tb_prontuario p ON p.co_seq_prontuario = a.co_prontuario"
    " JOIN tb_lotacao l ON l.co_ator_papel = a.co_lotacao_agendada"
    " LEFT JOIN tb_prof pr ON pr.co_seq_prof = l.co_prof"
    " LEFT JOIN tb_unidade_saude u ON u.co_seq_unidade_saude = l.co_unidade_saude";

// ------------------------------------------------------------------ matching (pure)

// The CBOs a request accepts: its range's CBO and the CBOs of its service.
std::set<long long> cbos_do_pedido(const json& pedido);
// "" when the appointment answers the request, else the reason why not.
std::string por_que_nao_responde(const json& pedido, const json& agendamento);
// The best free appointment for one request (a copy with mesmo_profissional
// and mesma_data), or none.
std::optional<json> melhor_agendamento(const json& pedido, const std::vector<json>& candidatos,
                                       const std::set<long long>& usados = {});
// Request id -> chosen appointment, for the requests an appointment answers.
std::map<long long, json> escolher_agendamentos(const std::vector<json>& pedidos, const std::vector<json>& candidatos);

struct Decisao {
  std::vector<std::pair<long long, json>> confirmar;  // in request order
  std::vector<long long> reverter;
  std::map<long long, std::string> motivos;
  std::map<long long, json> escolhas;
};
Decisao decidir(const std::vector<json>& pedidos, const std::vector<json>& candidatos);

// ------------------------------------------------------------------ PEC side

// "2 minutes": the least time between two PEC searches of one person.
std::string _intervalo_da_rebusca();
// Pseudonym -> {pec_cidadao_id[, dt_nascimento]} of the people (records with
// cpf_hash and cpf_mascara) found in the PEC citizen table.
std::map<std::string, json> _cadastros_pelo_cpf(pec::Cursor& cur, const std::string& base,
                                                const std::vector<json>& pessoas);
// Links the client's citizens still missing a PEC link or a confirmed age;
// the number found.
long long _ligar_cidadaos_ao_pec(pec::Cursor& cur, const std::string& base, const std::string& sufixo);
// Checks the guardians named on the client's open requests; the number found.
long long _conferir_responsaveis_no_pec(pec::Cursor& cur, const std::string& base, const std::string& sufixo);
// Every PEC appointment of the requesting citizens over the wished days, and
// every appointment stored on a request. May refresh pec_cidadao_id in place.
std::vector<json> _candidatos_no_pec(const std::string& base, std::vector<json>& pedidos);

struct ResultadoDaSincronizacao {
  std::map<long long, json> achados;  // request id -> appointment description
  std::vector<long long> confirmadas, revertidas;
};
// Reconciles the client's open requests (one citizen's when `id_cidadao` is
// given) with the PEC. Catches nothing.
ResultadoDaSincronizacao sincronizar_com_pec(const std::string& base, const json& id_cidadao = nullptr);

}  // namespace quorvel::booking
