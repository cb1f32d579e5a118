// The PEC statement of a care-line load page and its parts: who belongs to
// the indicator (problem-list tests of the two chronic conditions, the
// eligibility of each report, one keyset page of candidate persons), one row
// per candidate and competence month with identity, team, age, registration
// and eligibility flags, the evidence of each practice in its window, and
// the scoring. Statements carry the named placeholders of
// `linha_cuidado_params` plus perfil_eap_ines and perfil_esf_ines (the
// effective team types); the report key only selects among fixed texts.
#pragma once

#include <string>

namespace quorvel::indicators {

// Problem-list tests for C4 and C5 over a citizen-key expression written by
// the program (std::out_of_range for another report).
std::string linha_cuidado_problema_nao_resolvido_sql(const std::string& report,
                                                     const std::string& cidadao = "c.co_seq_cidadao");
std::string linha_cuidado_problema_resolvido_sql(const std::string& report,
                                                 const std::string& cidadao = "c.co_seq_cidadao");
// The open-condition flag of C4 and C5, "NULL::BOOLEAN" for the others.
std::string linha_cuidado_condicao_ativa_sql(const std::string& report);
// Text appended to the candidate page's WHERE ("AND ..."; empty for none).
std::string linha_cuidado_eligibilidade_sql(const std::string& report);
// equipe_valida, candidate_ids (one page of person keys) and cadastros_pec.
std::string linha_cuidado_candidate_cte_sql(const std::string& report);
// WITH the candidate CTEs, then total_rows and next_last_id of the page
// (the load page reads both figures from its own statement instead).
std::string linha_cuidado_page_meta_sql_otimizado(const std::string& report);
// The same statement.
std::string linha_cuidado_page_meta_sql(const std::string& report);

// The months, the candidates, the occupation sets, target_base and base.
std::string linha_cuidado_base_ctes_sql(const std::string& report);
// The per-month public of C6 (60 or more) and C7 (9 to 69, women and trans men); "TRUE" otherwise.
std::string linha_cuidado_month_filter_sql(const std::string& report);
// `calc` (and, for C7, the three per-page grouped sources before it).
std::string linha_cuidado_metricas_sql(const std::string& report);
std::string linha_cuidado_fac_antropo_join_sql();
std::string linha_cuidado_fvdt_join_sql();

// The whole page statement: 60 columns, the two page figures first, then
// the insert columns of the care-line table; one all-null row carrying the
// page figures when the page yields nothing.
std::string linha_cuidado_query_sql(const std::string& report);

}  // namespace quorvel::indicators
