// What B1, B2 and B4 are measured against, read from the client's PEC
// database: the people registered with the family teams (eSF, eAP) each eSB
// references, per competence month (all ages for B1, children of 6 to 12
// for B4), and the three list-only families of nominal rows: the B1
// registered population per eSB and dentist ("pop:"), the B2 first
// consultations still open for completion ("aptb2:") and the B4
// denominator children ("den:"). Each refresh deletes its family for the
// quadrimestre and writes it again inside the caller's transaction; the
// population is read through a server-side cursor and written batch by
// batch, so it is never held whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

using OptionalMonths = std::optional<std::vector<std::string>>;

// The CTEs atendimentos_vinculo_base and atendimentos_vinculo_12m (over a
// CTE `competencias`).
std::string saude_bucal_vinculo_atendimentos_cte();

// (competencia, nu_ine) -> linked-people entry, keyed "YYYY-MM|INE"; empty
// for reports other than B1 and B4 (no query then).
nlohmann::ordered_json fetch_saude_bucal_vinculo_denominadores(pec::Cursor& cur, const std::string& report,
                                                                const std::string& start, const std::string& end,
                                                                const std::string& co_ibge = "");
std::string vinculo_key(const std::string& competencia, const std::string& nu_ine);

using RowBatch = std::function<void(db::Rows&&)>;
// The B1 population rows, handed over in batches of `batch` rows, read
// through a server-side cursor on the PEC connection (inside its transaction).
void stream_saude_bucal_b1_populacao_nominal_rows(db::Connection& pec, const std::string& quad, const std::string& start,
                                                  const std::string& end, const std::string& co_ibge,
                                                  const RowBatch& on_batch, std::size_t batch = 2000);
db::Rows fetch_saude_bucal_b1_populacao_nominal_rows(db::Connection& pec, const std::string& quad,
                                                     const std::string& start, const std::string& end,
                                                     const std::string& co_ibge = "");
db::Rows fetch_saude_bucal_b2_passiveis_nominal_rows(pec::Cursor& cur, const std::string& quad, const std::string& end,
                                                     const std::string& co_ibge = "");
db::Rows fetch_saude_bucal_b4_denominador_nominal_rows(pec::Cursor& cur, const std::string& quad,
                                                       const std::string& start, const std::string& end,
                                                       const std::string& co_ibge = "");

// The refreshes; each returns the rows written (0 without a PEC session).
std::int64_t refresh_saude_bucal_b1_populacao_nominal(db::Cursor& cur_local, pec::Conexao* pec, const std::string& base,
                                                      const std::string& quad, const std::string& start,
                                                      const std::string& end, const OptionalMonths& months,
                                                      const std::string& co_ibge = "");
std::int64_t refresh_saude_bucal_b2_passiveis_nominal(db::Cursor& cur_local, pec::Conexao* pec, const std::string& base,
                                                      const std::string& quad, const std::string& end,
                                                      const OptionalMonths& months, const std::string& co_ibge = "");
std::int64_t refresh_saude_bucal_b4_denominador_nominal(db::Cursor& cur_local, pec::Conexao* pec,
                                                        const std::string& base, const std::string& quad,
                                                        const std::string& start, const std::string& end,
                                                        const OptionalMonths& months, const std::string& co_ibge = "");

// The client's oral-health tables (quoted identifiers).
std::string bucal_aggregate_table(const std::string& base);
std::string bucal_nominal_table(const std::string& base);

}  // namespace quorvel::indicators
