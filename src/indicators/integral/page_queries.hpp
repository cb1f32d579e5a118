// The PEC statements of the integral follow-up pages: C2 children (born by
// the quadrimestre's end, second birthday after it) and C3 pregnancies (the
// woman's latest one, not ended at the cut-off), and their riverside
// variants R2 and R3, which judge the cohort at the cut-off, keep only the
// teams of `integral_ines` and add one count each. Named placeholders
// (bind_named): quadrimestre, data_corte, end_quad, last_id, limit,
// co_ibge, perfil_eap_ines, perfil_esf_ines, c2_cds_puericultura_ids (C2,
// R2) and integral_ines (R2, R3). Every row starts with the page columns
// __page_total_rows and __page_next_last_id; an empty page is one row with
// only those.
#pragma once

#include <string>

namespace quorvel::indicators {

std::string c2_integral_page_sql(bool riverside = false);
std::string c3_integral_page_sql(bool riverside = false);
// The riverside statement of an R2 or R3 report key (any accepted form);
// any other report throws std::invalid_argument
// "Somente R2/R3 usam esta consulta prospectiva.".
std::string special_integral_query(const std::string& report);

}  // namespace quorvel::indicators
