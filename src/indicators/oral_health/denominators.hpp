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
#include <map>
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

// The B1 population rows a refresh wrote, per aggregate group (competencia,
// competencia_label, mes, ano, nu_ine): the latest competence end, and the
// unit, team and team type of the group's latest row (latest registration
// day; on a tie the row written later, which has the greater id), as the
// aggregate statement would read them back. `exact` when every row went in
// by COPY in the order read, so that the order written is the order of the
// ids; otherwise the groups do not stand for the stored rows.
struct PopulationGroup {
  nlohmann::ordered_json competencia, competencia_label, mes, ano, nu_ine, competencia_fim, dt_registro, nu_cnes,
      no_unidade_saude, no_equipe, tipo_equipe;
};
struct PopulationGroups {
  bool exact = false;
  std::map<std::string, PopulationGroup> groups;  // by population_group_key()
  void add(const db::Row& row);
};
// The texts of a row's group columns, one key.
std::string population_group_key(const nlohmann::ordered_json& row);

// The refreshes; each returns the rows written (0 without a PEC session).
// The B1 one also sums what it wrote into `groups` when given.
std::int64_t refresh_saude_bucal_b1_populacao_nominal(db::Cursor& cur_local, pec::Conexao* pec, const std::string& base,
                                                      const std::string& quad, const std::string& start,
                                                      const std::string& end, const OptionalMonths& months,
                                                      const std::string& co_ibge = "",
                                                      PopulationGroups* groups = nullptr);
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
