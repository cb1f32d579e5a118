// The indicator engine's report catalogue: every report key of the indicator
// panel, the groups the engine branches on, the key-to-key mappings, the
// labels and default page sizes of manual generation and the panel keys.
// Constant data, the same in every process.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::indicators {

using KeyList = std::vector<std::string>;
using KeySet = std::set<std::string, std::less<>>;
// An ordered map kept as a list of pairs (insertion order is part of the data).
template <class V>
using OrderedMap = std::vector<std::pair<std::string, V>>;

inline constexpr std::string_view PAINEL_ORVALIS = "orvalis_360";
inline constexpr std::string_view PAINEL_TARNEL = "tarnel_360";
inline constexpr int SAUDE_DASHBOARD_RESUMO_VERSAO = 1;
// Page size of a report without an entry in MANUAL_REPORT_LIMITS.
inline constexpr int DEFAULT_MANUAL_REPORT_LIMIT = 15000;

const KeyList& ORVALIS_360_REPORTS();             // 39 keys, "geral" first
const std::string& R1_REPORT();                   // "r1_mais_acesso"
const KeyList& POR_PESSOA_REGISTRY();             // per-person registry keys, in registry order
const KeySet& POR_PESSOA_REPORTS();               // 15 keys
const KeySet& LINHA_CUIDADO_REPORTS();            // C4..C7
const KeySet& SAUDE_BUCAL_REPORTS();              // B1..B6
const KeySet& EMULTI_REPORTS();                   // M1, M2
const KeySet& INTEGRAL_CARE_REPORTS();            // 6 integral follow-up reports
const OrderedMap<std::string>& SPECIAL_INTEGRAL_BY_REPORT();
const KeyList& MANUAL_ORVALIS_REPORTS();          // 38 keys, no "geral"
const KeySet& MANUAL_DASHBOARD_CACHE_REPORTS();   // 32 keys
const OrderedMap<int>& MANUAL_REPORT_LIMITS();    // 39 entries
const OrderedMap<std::string>& MANUAL_REPORT_LABELS();  // 40 entries
const KeySet& MANUAL_ALL_REPORT_ALIASES();        // "all", "todos"
const OrderedMap<KeyList>& R_DEPOIS_DO_C();
const OrderedMap<std::string>& CONDICAO_DO_R();

// Page size of a report: its MANUAL_REPORT_LIMITS entry or 15000.
int manual_report_limit(std::string_view report);
// Label of a report, or the key itself when it has none.
std::string manual_report_label(std::string_view report);
// The care-line report whose configuration a riverside report uses (itself by default).
std::string condicao_do_r(std::string_view report);
// True for the keys of ORVALIS_360_REPORTS (panel "orvalis_360"); every
// other key belongs to panel "tarnel_360".
bool is_orvalis_360_report(std::string_view report);
bool in_set(const KeySet& set, std::string_view key);

}  // namespace quorvel::indicators
