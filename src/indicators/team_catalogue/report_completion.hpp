// The summary payload of R1 and of the per-person special reports completed
// with the report's roster teams that have no data.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

// Completes, in place, the summary payload of R1 or of a per-person special
// report with the report's roster teams that have no data: the list
// `equipes_sem_dados`, their names in `searchable.nu_ine_no_equipe`, the
// team counts in `totals`, and no percentage or band where a denominator is
// 0. Any other report's payload comes back untouched. A denominator that is
// no number throws std::invalid_argument. Returns `payload`.
nlohmann::ordered_json& completar_relatorio_equipes(db::Cursor& cur, const std::string& base,
                                                    const std::string& quad, const std::string& report,
                                                    nlohmann::ordered_json& payload);

}  // namespace quorvel::indicators
