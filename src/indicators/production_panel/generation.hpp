// The production panel's generation pieces: the source keys and the page
// state that tracks them, the per-client generation lock, the unit scope of
// the client's municipality, and the grouping of raw production rows into
// panel groups and list lines. Everything here is pure except the lock and
// the unit scope, which run one statement on the caller's cursor.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

inline constexpr const char* PANEL_REPORT = "Resumo";
// The PEC sources, in the order a page reads them.
inline constexpr std::array<const char*, 7> TARNEL_360_SOURCE_KEYS = {"FAI", "FP", "CRIAN", "IDOSO",
                                                                      "AGD", "FVDT", "FV"};

// --- generation lock -----------------------------------------------------------
inline constexpr int FISCAL_GENERATION_LOCK_NAMESPACE = 47429;
// Second key: CRC-32 of the base suffix (UTF-8) as a signed 32-bit number.
int fiscal_generation_lock_key(const std::string& base);
// pg_advisory_xact_lock(47429, key) on the cursor; waits. Every quadrimestre
// of a client shares it.
void lock_fiscal_generation(db::Cursor& cur, const std::string& base);

// --- generation state --------------------------------------------------------
// 32 lower-case hexadecimal characters of a random version-4 UUID.
std::string new_fiscal_generation_id();
// The top-level `generation_id`, else the first per-source one, trimmed; "".
std::string fiscal_generation_id_from_state(const ordered_json& state);
// One {last_id, done[, generation_id]} entry per key of `keys`, in order.
ordered_json normalizar_state_360(const ordered_json& state, const std::vector<std::string>& keys);
std::vector<std::string> source_keys();
// Every source entry of the state is an object whose `done` is true.
bool every_source_done(const ordered_json& state);
// The greatest `last_id` of the entries (0 for none).
std::int64_t state_summary_key(const ordered_json& state);

// --- unit scope --------------------------------------------------------------
struct UnitScope {
  std::vector<std::int64_t> dim_ids;
  std::vector<std::string> cnes;
  bool empty() const { return dim_ids.empty() && cnes.empty(); }
};
// The valid unit dimensions whose unit lies in the municipality of the IBGE
// code (its digits only). No digits: the empty scope without a query.
UnitScope fiscal_ibge_unit_scope(pec::Cursor& cur, const std::string& co_ibge);
inline constexpr const char* EMPTY_UNIT_SCOPE_MESSAGE = "nenhuma unidade de saude encontrada para o IBGE informado";

// --- grouping ----------------------------------------------------------------
// The 17 descriptive fields of a panel group, in group order (`total` after
// `categoria` in the serialised group).
const std::vector<std::string>& GROUP_TEXT_FIELDS();
// One group per distinct combination of the descriptive fields and one
// category, productions summed; first-seen order. No citizen field.
ordered_json agrupar_para_front(const ordered_json& rows);
ordered_json agrupar_para_front(const std::vector<ordered_json>& rows);
// The category list of a stored value: null, a list, a text array literal
// ("{A,B}") or a plain text.
ordered_json normalizar_categorias(const ordered_json& valor);
// One copy of each row per category, `categoria` holding that category.
ordered_json linhas_para_front(const ordered_json& rows);

// A raw row as a log may show it: the citizen's CNS, CPF, name and birth
// date replaced by a mask.
ordered_json masked_raw_row(const ordered_json& row);

}  // namespace quorvel::indicators
