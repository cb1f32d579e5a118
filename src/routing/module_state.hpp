// The state of the route layer, once per worker process: limits read from the
// environment at first use, the fixed lists and byte limits that single
// route families share, two locks with the values they guard and the rate
// map of the CID-10 ingest. Nothing here is shared between processes or kept
// across a restart.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "routing/request_values.hpp"

namespace quorvel::routing {

// Load tracking view: age after which a running record counts as stale and
// the least spacing of two stale-record sweeps (seconds).
inline constexpr long QUORVEL_RUNNING_STALE_AFTER_SECONDS = 7200;
inline constexpr long QUORVEL_STALE_CHECK_INTERVAL_SECONDS = 60;
// The reports of a complete indicator load, in order.
extern const std::array<std::string_view, 39> QUORVEL_SAUDE_FULL_REPORTS;

// PBF load stages (milliseconds).
inline constexpr long PBF_STAGE_STATEMENT_TIMEOUT_MS = 1800000;
inline constexpr long PBF_STAGE_LOCK_TIMEOUT_MS = 60000;
extern const std::array<std::string_view, 8> PBF_MANUAL_STAGE_ORDER;
extern const std::array<std::string_view, 26> PBF_ACOMP_COLUMNS;
extern const std::array<std::string_view, 4> PBF_ACOMP_CONFLICT_COLUMNS;
// Positions of the conflict columns in PBF_ACOMP_COLUMNS (15, 0, 16, 18).
extern const std::array<std::size_t, 4> PBF_ACOMP_CONFLICT_INDEXES;
inline constexpr std::string_view PBF_COOKIE = "pbf_publico_sessao_";
inline constexpr std::string_view PBF_COOKIE_ANTIGO = "pbf_sessao_";

inline constexpr long MAX_PRODUCAO_MANUAL_BATCHES = 20;
inline constexpr std::string_view PONTO_OCUPADO_MESSAGE =
    "Há uma consulta completa do Relatório de ponto em andamento para este cliente. Tente novamente em instantes.";
inline constexpr std::string_view AGENDA_PREFIXO_PUBLICO = "/a";
extern const std::array<std::string_view, 3> AGENDA_TIPOS;

// Byte limits of the BPA-I and RAAS forms and the catalogue uploads.
inline constexpr std::size_t BPAI_REGEN_ROWS_JSON_MAX_BYTES = 67108864;
inline constexpr std::size_t BPAI_FORM_PART_MAX_BYTES = 1048576;
inline constexpr std::size_t BPAI_FORM_MAX_BYTES = BPAI_REGEN_ROWS_JSON_MAX_BYTES + BPAI_FORM_PART_MAX_BYTES;
inline constexpr std::size_t SIA_CATALOGO_UPLOAD_MAX_BYTES = 41943040;
inline constexpr std::size_t RAAS_CATALOGO_DBF_MAX_BYTES = SIA_CATALOGO_UPLOAD_MAX_BYTES;
inline constexpr std::size_t RAAS_REGEN_ROWS_JSON_MAX_BYTES = 67108864;
inline constexpr std::size_t RAAS_FORM_PART_MAX_BYTES = 1048576;
inline constexpr std::size_t RAAS_FORM_MAX_BYTES = RAAS_REGEN_ROWS_JSON_MAX_BYTES + RAAS_FORM_PART_MAX_BYTES;
extern const std::array<std::string_view, 2> ACOES_CATALOGO_UPLOAD;

// Limits of the CID-10 ingest, read once from the environment:
// QUORVEL_BPAI_CID10_MAX_BYTES (default 131072, floor 1024),
// QUORVEL_BPAI_CID10_MAX_ITEMS (100, floor 1) and
// QUORVEL_BPAI_CID10_RATE_LIMIT_PER_MINUTE (240, floor 10). Unset or empty
// gives the default, a value below the floor the floor, and a value that is
// not a whole number the default with a logged warning.
struct Cid10Limits {
  long long max_bytes;
  long long max_items;
  long long rate_limit_per_minute;
};
const Cid10Limits& bpai_cid10_limits();

// The per-process values that change after start.
struct ModuleState {
  // Load tracking view: guards `stale_check_last` (monotonic seconds).
  std::mutex stale_check_lock;
  double stale_check_last = 0.0;
  // Messaging administration: its tables are known to exist.
  std::mutex wpp_admin_tables_lock;
  std::atomic<bool> wpp_admin_tables_ready{false};
  // CID-10 ingest guard, keyed by client address.
  RateBuckets bpai_cid10_rate_buckets;
};
ModuleState& module_state();

namespace detail {

// An environment limit as read at start (see Cid10Limits).
long long env_limit(const char* name, long long fallback, long long floor);

}  // namespace detail

}  // namespace quorvel::routing
