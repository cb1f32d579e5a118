// The B1 population month a nominal list shows (the latest month with
// population rows under the list form's filters), and the micro-area of
// nominal rows whose page query leaves it empty, looked up in the person's
// individual registration valid in the row's competence month.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

std::optional<std::string> ultima_competencia_populacao_b1(db::Cursor& cur_local, const std::string& table_ident,
                                                            const std::string& quad, const std::string& report,
                                                            const nlohmann::ordered_json& form,
                                                            const std::vector<std::string>& allowed_equipes);

// The rows with `nu_micro_area` filled where a registration gives one; 2000
// lookups per PEC statement.
db::Rows hydrate_saude_bucal_micro_area_rows(pec::Cursor& cur_esus, db::Rows rows);

}  // namespace quorvel::indicators
