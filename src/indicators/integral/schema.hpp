// Integral follow-up generation (C2, C3 and the special reports R2, R3, P2,
// CR2): per-client generation records and person-by-person data tables.
//
// `suffix` is the client suffix from db::safe_base_suffix; per-client names
// are a fixed prefix followed by it (db::client_table_name). Table-owning
// routines run their DDL only inside a schema migration and otherwise only
// confirm the installed schema; none of them commits.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <vector>

#include "db/db.hpp"
#include "indicators/engine/batch_writer.hpp"

namespace quorvel::indicators {

// Special integral reports, in this order.
inline constexpr std::array<std::string_view, 4> SPECIAL_INTEGRAL_REPORTS = {
    "r2_acompanhamento_integral",
    "r3_acompanhamento_integral",
    "p2_acompanhamento_integral",
    "cr2_acompanhamento_integral",
};

// Generation table, C2 and C3 data tables with their indexes, then the
// special tables (ensure_special_integral_tables).
void ensure_integral_tables(db::Cursor& cur, const std::string& suffix);
// The four special data tables with their two indexes each.
void ensure_special_integral_tables(db::Cursor& cur, const std::string& suffix);

// The stored columns of each data table in table order (all but id and
// created_at), with their element types: what a page writes.
const std::vector<BatchColumn>& C2_INTEGRAL_INSERT_COLUMNS();
const std::vector<BatchColumn>& C3_INTEGRAL_INSERT_COLUMNS();
const std::vector<BatchColumn>& SPECIAL_INTEGRAL_INSERT_COLUMNS();

}  // namespace quorvel::indicators
