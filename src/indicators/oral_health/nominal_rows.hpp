// What the oral-health and eMulti nominal tables share: the 33 insert
// columns, the value tuples of a page (one per quadrimestre, report,
// competence month and source key), the clean-up of M1 rows stored under the
// legacy key, the quoted code lists and the municipality filters of their
// PEC queries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/engine/batch_writer.hpp"

namespace quorvel::indicators {

const std::vector<std::string>& BUCAL_DENTIST_CBOS();  // 223208, 223293, 223272
const std::vector<std::string>& BUCAL_TSB_CBOS();      // 322405, 322425
const std::vector<std::string>& BUCAL_ASB_CBOS();      // 322415, 322430

// The 33 insert columns with their element types, in table order.
const std::vector<BatchColumn>& nominal_insert_columns();
std::vector<std::string> saude_bucal_nominal_insert_cols();
// The eMulti nominal table is written with the same 33 columns.
std::vector<std::string> emulti_nominal_insert_cols();

// One tuple per distinct (quadrimestre, report, competencia, source_key),
// the first row winning; `detalhes` as a record ({} when missing or empty).
std::vector<BatchRow> build_nominal_insert_values(const nlohmann::ordered_json& rows);
std::vector<BatchRow> build_nominal_insert_values(const db::Rows& rows);
// The nominal upsert of a table: `page_size` tuples per statement, a stored
// row of the same key updated in every other column.
BatchWriter nominal_upsert_writer(const std::string& table_ident, std::size_t page_size = 2000);
// Writes the distinct tuples of `rows` into the nominal table `nom_ident`
// (oral-health or eMulti) on the caller's cursor and transaction; returns
// how many were sent, 0 without any statement when there are none.
// `on_kept` (when given) sees each row written, in order; `copied` (when
// given) tells whether they all went in by one COPY; `keys_usually_stored`
// (a load that keeps its rows from run to run) sends them through the
// conflict rule without trying the COPY first.
std::int64_t upsert_saude_bucal_nominal_rows(db::Cursor& cur_local, const std::string& nom_ident, const db::Rows& rows,
                                             std::size_t page_size = 2000,
                                             const std::function<void(const db::Row&)>& on_kept = {},
                                             bool* copied = nullptr, bool keys_usually_stored = false);

// Deletes the M1 rows stored under the legacy keys that `rows` replace.
void remover_chaves_legadas_m1(db::Cursor& cur, const std::string& table_ident, const std::string& quad,
                               const db::Rows& rows);

// 'a', 'b' (quotes doubled) for IN lists of fixed code sets.
std::string _sql_in(const std::vector<std::string>& values);
// AND EXISTS(...) tying alias.column (a unit dimension key) to the
// municipality %(co_ibge)s. Alias and columns must be plain identifiers.
std::string _dim_unidade_ibge_filter(const std::string& alias, const std::string& column);
std::string _dim_unidade_ibge_filter_any(const std::vector<std::pair<std::string, std::string>>& columns);

}  // namespace quorvel::indicators
