// The stored dashboard summary of registration and follow-up (cad_acomp):
// the first page of its team list as the dashboard read built it, kept in
// the shared summary table under the report's control signature. Its payload
// has no `totals` record, so it has a read of its own; the store is the
// shared one (which also holds summaries back during a full load).
#pragma once

#include <string>
#include <vector>

#include "db/db.hpp"
#include "indicators/engine/update_control.hpp"

namespace quorvel::indicators {

// The stored summary ready to answer (with `controle_atualizacao` and the
// `dashboard_cache` marker), or none: no row, a forced rebuild, a payload
// that is not a team page, or a signature that no longer matches a
// successful control.
Control get_cad_acomp_summary_cache(db::Cursor& cur, const std::string& base, const std::string& quad,
                                    const Control& controle, const std::vector<std::string>& allowed_equipes,
                                    bool force_rebuild);

}  // namespace quorvel::indicators
