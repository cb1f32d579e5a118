// The indicator engine (Orvalis 360): update control, summary caches, the
// production panel and the per-client result tables of every indicator.
//
// Table-owning routines follow one rule: inside a schema migration they run
// their idempotent DDL on the caller's cursor (CREATE ... IF NOT EXISTS, ADD
// COLUMN IF NOT EXISTS); anywhere else they only confirm that the installed
// schema is current (db::require_current_schema) and create nothing. None of
// them commits: the caller owns the transaction.
//
// `suffix` is always a client suffix already reduced by db::safe_base_suffix
// ("_exemplo"); per-client names are the table prefix followed by it, kept
// as PostgreSQL keeps unquoted names (db::client_table_name).
#pragma once

#include <string>

#include "db/db.hpp"

namespace quorvel::indicators {

// --- Update control (orvalis_360_controle) ----------------------------------
// One record per client base, panel, report and quadrimestre.
void ensure_update_control_table(db::Cursor& cur);

// --- Overall cache (orvalis_360_geral_cache) ---------------------------------
// The published overall dashboard payload per client base and quadrimestre.
void ensure_orvalis_geral_cache_table(db::Cursor& cur);

// --- Professional production panel (Tarnel 360) -----------------------------
// Summary cache, one row per client base, quadrimestre and report "Resumo".
void ensure_tarnel_360_cache_table(db::Cursor& cur);
// Source table tarnel_360<sfx> and its staging twin tarnel_360_staging<sfx>,
// with the upgrades of older layouts and their five indexes each.
void ensure_tarnel_360_source_table(db::Cursor& cur, const std::string& suffix);

// --- Registration and follow-up (cad_acomp) ----------------------------------
// Per-team cache cache_cadastro_acompanhamento<sfx>.
void ensure_cad_acomp_cache_table(db::Cursor& cur, const std::string& suffix);
// Published person table tb_dados_vinculo_acomp_talvane<sfx>.
void ensure_cad_acomp_main_table(db::Cursor& cur, const std::string& suffix);

// --- Indicators C1 to C3 -----------------------------------------------------
void ensure_orvalis_c1_table(db::Cursor& cur, const std::string& suffix);
void ensure_orvalis_c2_table(db::Cursor& cur, const std::string& suffix);
void ensure_orvalis_c3_table(db::Cursor& cur, const std::string& suffix);

// --- Care lines C4 to C7 (and the per-person special reports) -----------------
void ensure_orvalis_linha_cuidado_table(db::Cursor& cur, const std::string& suffix);
// The care lines' kept person choices (created with the care-line table).
inline constexpr const char* LINHA_CUIDADO_ESCOLHA_PREFIX = "orvalis_360_linha_escolha";

// --- Oral health B1 to B6 -------------------------------------------------------
// Aggregates orvalis_360_bucal<sfx> and nominal rows orvalis_360_bucal_nominal<sfx>,
// and the B4 list's groups kept by its load with the mark of the rows they
// were grouped from.
void ensure_orvalis_bucal_tables(db::Cursor& cur, const std::string& suffix);
inline constexpr const char* BUCAL_B4_GRUPOS_PREFIX = "orvalis_360_bucal_b4_grupos";
inline constexpr const char* BUCAL_B4_MARCA_PREFIX = "orvalis_360_bucal_b4_marca";

// --- Multiprofessional M1 and M2 ------------------------------------------------
// Aggregates orvalis_360_emulti<sfx> and nominal rows orvalis_360_emulti_nominal<sfx>.
void ensure_orvalis_emulti_tables(db::Cursor& cur, const std::string& suffix);

}  // namespace quorvel::indicators
