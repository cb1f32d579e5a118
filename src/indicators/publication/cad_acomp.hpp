// Registration and follow-up (cad_acomp): the person table of a client, its
// stage copy and the swap that publishes a complete load, and the per-team
// cache rebuilt from the published table.
//
// A load writes only into the stage table; the publication puts the stage
// table in place of the published one inside the caller's transaction, so
// readers see either the previous complete load or the new one. The copied
// indexes are renamed to the published table's own names in the same
// transaction, so the next preparation never adds a second set. Every
// operation works on the caller's cursor and never commits.
//
// `suffix` is a client suffix already reduced by db::safe_base_suffix; table
// names are composed as quoted identifiers and every catalogue look-up
// passes the quoted name, so a suffix with capital letters resolves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace quorvel::indicators {

inline constexpr const char* CAD_ACOMP_TABLE_PREFIX = "tb_dados_vinculo_acomp_talvane";
inline constexpr const char* CAD_ACOMP_CACHE_PREFIX = "cache_cadastro_acompanhamento";

std::string cad_acomp_table_name(const std::string& suffix);
std::string cad_acomp_stage_table_name(const std::string& suffix);
std::string cad_acomp_old_table_name(const std::string& suffix);
std::string cad_acomp_cache_table_name(const std::string& suffix);

// Whether public.<name> (quoted) resolves to a relation; its oid when it does.
std::optional<std::int64_t> relation_oid(db::Cursor& cur, const std::string& name);

// The owner of a relation of schema public, or none.
std::optional<std::string> relation_owner(db::Cursor& cur, const std::string& relation_name);
// Runs one statement under a savepoint; false (and the transaction still
// usable) when it failed.
bool execute_optional_ddl(db::Cursor& cur, const std::string& statement);

// The stage table dropped and created again as an empty copy of the
// published table (columns, defaults, indexes), with the unique key on
// (co_seq_cidadao, co_fat_cidadao_pec) that makes a resumed page harmless.
void prepare_cad_acomp_stage_table(db::Cursor& cur, const std::string& suffix);
inline constexpr const char* CAD_ACOMP_STAGE_MISSING = "Tabela temporaria de publicacao nao encontrada: ";
// The stage table put in place of the published one (5 s lock time-out),
// its id sequence re-attached and its indexes renamed to the canonical names.
void publish_cad_acomp_stage_table(db::Cursor& cur, const std::string& suffix);

// Distinct citizens of a table (0 when it does not exist).
std::int64_t cad_acomp_citizens(db::Cursor& cur, const std::string& table);

// The share of the published citizens a new load must reach to be published
// without force_full_quad: QUORVEL_V2_CAD_ACOMP_MIN_SHARE (mirrored as
// ORVALIS_CAD_ACOMP_MIN_SHARE), default 0.5; values outside 0..1 give the default.
double cad_acomp_min_share();
// The refusal text of a load below that share (none when it may be published).
std::optional<std::string> cad_acomp_guard_message(std::int64_t stage_citizens, std::int64_t published_citizens,
                                                   double min_share, bool force_full_quad);

// Rewrites the cache rows of (suffix, quad) from the published table; the
// number of team rows written (0 without the person table). Teams are keyed
// by INE alone; the newest name of an INE names its row. `base` is the key
// of the client's team-profile records.
struct CadAcompCacheArgs {
  std::string base, suffix, quad;
  int esf = 2000, eap30 = 1500, eap20 = 1000;
  std::string start_quad_date, end_quad_date, two_years_ago;  // YYYY-MM-DD
};
std::int64_t rebuild_cad_acomp_cache_from_raw(db::Cursor& cur, const CadAcompCacheArgs& args);
// Its statement, from a person table into a cache table (both given
// schema-qualified and quoted), and its values with the eAP 20h and the
// riverside eSF INEs of the quadrimestre.
std::string cad_acomp_cache_sql(const std::string& person, const std::string& cache);
db::Params cad_acomp_cache_params(const CadAcompCacheArgs& args, const std::vector<std::string>& eap20,
                                  const std::vector<std::string>& esfr);

// The quadrimestre of the published person table: that of the client's
// latest successful cad_acomp load (none before the first one).
std::optional<std::string> cad_acomp_loaded_quad(db::Cursor& cur, const std::string& base);
// 409 text of a read for another quadrimestre than the loaded one.
std::string cad_acomp_other_quad_message(const std::string& loaded, const std::string& asked);

// The canonical names of the published table's indexes, by definition key
// ("P" primary, "U" unique, "I" plain, then the column list).
std::vector<std::pair<std::string, std::string>> cad_acomp_canonical_indexes(const std::string& suffix);

}  // namespace quorvel::indicators
