// Staff handling of citizens' requests: the refusal of a waiting request,
// the annotation of the request panel (PEC appointment, message delivery
// state, whether it may still be refused) and the delivery state of the
// WhatsApp notices of an appointment, read from the messaging runtime's
// tables as they are.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "booking/basics.hpp"
#include "db/db.hpp"

namespace quorvel::booking {

inline constexpr const char* TRATADO_PELO_PEC = "Agenda do PEC";
inline constexpr int JUSTIFICATIVA_MINIMA = 10;
inline constexpr int JUSTIFICATIVA_MAXIMA = 500;

// PEC appointment status code -> label, and whether the appointment stands.
const std::map<long long, std::string>& SITUACOES_PEC();
bool situacao_pec_vale(long long codigo);

// Tolerant integer of a stored or PEC value; none for null, "" or no whole number.
std::optional<long long> _inteiro(const json& valor);
// {agendado_id, quando, profissional, unidade, situacao, vale[, mesmo_profissional, mesma_data]}.
json _descrever(const json& agendamento);
// The same of a chosen appointment whose row does not carry the two flags.
json _descrever(const json& agendamento, bool mesmo_profissional, bool mesma_data);

// The names the messaging runtime may file the client's messages under.
std::vector<std::string> _nomes_da_integracao(const std::string& sufixo);
// {estado, quando, rotulo} of one appointment from its sends, queue rows and status marks.
json estado_whatsapp(const db::Rows& envios, const db::Rows& fila = {}, const json& marcas = json::object());
// Appointment id (as text) -> delivery record, for every distinct non-empty id.
// A send's delivery statuses are read only from webhook changes addressed to
// the phone number id it was sent from.
json whatsapp_dos_agendamentos(const std::string& base, const std::vector<json>& codigos);

// Completes the panel in place: pec, whatsapp, pode_recusar and
// confirmado_pelo_pec per row, internal identifiers removed, pec_erro and
// totais.recusadas set.
json& anotar_painel(const std::string& base, json& painel, const std::map<long long, json>& achados = {},
                    const std::string& pec_erro = "");

// Refuses a waiting request with the citizen's justification;
// SolicitacaoRecusada "sem_justificativa" or "ja_tratado".
json recusar(const std::string& base, const json& id_solicitacao, const json& justificativa, const std::string& por = "");

}  // namespace quorvel::booking
