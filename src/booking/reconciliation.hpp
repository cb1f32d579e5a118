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
