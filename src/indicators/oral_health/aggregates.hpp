// The per-team monthly aggregates of an oral-health report, rebuilt from
// the client's nominal rows and, for B1 and B4, the linked-people
// denominators of the PEC with the 20-hour rule applied; and the person
// identity key over nominal rows that the B4 numerator and the dashboard's
// person counts use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

// "cid:" + citizen code, "pec:" + citizen fact, with `documento_sem_pec`
// also "cns:" / "cpf:", else "row:" + id; over unqualified nominal columns.
std::string saude_bucal_nominal_identity_sql(bool documento_sem_pec = false);

// Refreshes the report's list-only family, then rewrites its aggregate rows
// of the quadrimestre (of `months` only when given and not empty). Returns
// the aggregate rows written. Does not commit.
std::int64_t rebuild_saude_bucal_aggregates(db::Cursor& cur_local, pec::Conexao* pec, const std::string& base,
                                            const std::string& quad, const std::string& report,
                                            const std::string& start, const std::string& end,
                                            const std::optional<std::vector<std::string>>& months = std::nullopt,
                                            const std::string& co_ibge = "");

struct PopulationGroups;

namespace detail {

// The aggregate groups of a report's nominal rows (competencia,
// competencia_label, mes, ano, nu_ine with the latest competence end, unit
// and team and the two figures); with `population` (the B1 population rows
// just written, exact) the population rows are not read back but taken from
// it. The same rows either way.
std::string saude_bucal_aggregate_groups_sql(const std::string& report, const std::string& nominal,
                                             bool without_population);
db::Rows saude_bucal_aggregate_groups(db::Cursor& cur, const std::string& nominal, const std::string& quad,
                                      const std::string& report, const std::vector<std::string>& months,
                                      const PopulationGroups* population);

}  // namespace detail

}  // namespace quorvel::indicators
