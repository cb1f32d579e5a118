// The citizen behind a collective-activity participation. A participation
// row names its person by CNS and by CPF; it is matched to one citizen fact
// row: by CNS first, and by CPF only when the CNS finds no one, so a
// participation that matches a person by both counts once. Every report that
// counts participations (C2, C3, care lines, oral health, eMulti, integral
// follow-up) joins its participations through these clauses.
#pragma once

#include <string>

namespace quorvel::indicators {

// Two LEFT JOIN LATERAL clauses over `part` (a row of
// tb_fat_atvdd_coletiva_part, or any row with the given CNS and CPF
// columns) adding `<out>_cns` and `<out>_cpf`, each one tb_fat_cidadao_pec
// row (the highest co_seq_fat_cidadao_pec) that passes `citizen_predicate`
// (written over the alias "c"; empty for none).
std::string participacao_cidadao_joins(const std::string& cns_expr, const std::string& cpf_expr,
                                       const std::string& out, const std::string& citizen_predicate);
// The matched citizen's column: <out>_cns.col, else <out>_cpf.col.
std::string participacao_cidadao_col(const std::string& out, const std::string& column);

}  // namespace quorvel::indicators
