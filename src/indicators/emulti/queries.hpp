// The PEC queries of the eMulti load pages: the active eMulti teams, the
// eligibility of an M2 collective activity, the secondary team found
// through an activity's participants, the single executing answer of a
// shared-care case, the duplicate marking of the M2 aggregates, the page of
// order keys and the nominal page statement of M1 and M2. Statements carry
// named placeholders "%(name)s" over the record of emulti_params.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "db/db.hpp"

namespace quorvel::indicators {

std::string emulti_equipes_cte();
std::string emulti_m2_atividade_elegivel_sql();
std::string emulti_m2_equipe_secundaria_sql();
std::string emulti_m2_resposta_unica_sql(const std::string& alias, const std::string& equipe_alias);
std::string emulti_m2_marcacao_duplicatas_sql();
std::string emulti_page_ids_cte(const std::string& report);
std::string emulti_nominal_query_sql(const std::string& report);

// (distinct order keys of the page, largest key) or (0, last_id) when none.
std::pair<std::int64_t, std::int64_t> page_progress_from_ordered_rows(const db::Rows& rows, std::int64_t last_id);

}  // namespace quorvel::indicators
