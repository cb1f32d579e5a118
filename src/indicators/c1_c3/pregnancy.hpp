// The canonical list of pregnancies of a client's PEC, shared by the C3 load
// page and the integral pregnancy follow-up: one row per citizen and date of
// last menstrual period, from the problem list (pregnancy CIAP and CID-10
// codes), the pre-natal records attached to problems and the DUM typed in
// individual attendances, as known on a reference date.
#pragma once

#include <string>

namespace quorvel::indicators {

// Six CTEs for the caller's WITH list (no WITH, no leading or trailing
// comma): c3_cadastros, c3_problemas_gestacionais, c3_episodios_pre_natal,
// c3_episodio_do_problema (the pre-natal episode a problem without one of its
// own falls in, found for all problems in one join), c3_problemas_vinculados
// and c3_gestacoes_canonicas, the list itself
// (order_by, co_cidadao, no_cidadao, nu_cpf_cidadao, nu_cns_cidadao,
// dt_nascimento, co_fat_cidadao_pec, co_seq_fat_cidadao_pec,
// co_fat_cidadao_pec_ids, st_faleceu, dt_dum, dt_parto, fim_gestacao_estimado).
// `data_referencia_sql` is the placeholder of a bound date, one of
// "%(endQuad)s::DATE" or "%(data_corte)s::DATE"; any other text throws
// std::invalid_argument.
std::string sql_gestacoes_canonicas(const std::string& data_referencia_sql);

}  // namespace quorvel::indicators
