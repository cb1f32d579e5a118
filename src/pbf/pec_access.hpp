// PEC access of the PBF load: the client's "e-SUS APS" settings row, the
// dedicated PEC session with the stage time limits, the municipality (IBGE)
// filters and their relaxation, and the statement runners.
//
// Statements use libpq placeholders. Every statement declares the types of
// all its parameters in a leading CTE (`pbf_param_types`), so a parameter
// whose only use sat in a removed filter still has a type.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::pbf {

inline constexpr int PBF_STAGE_STATEMENT_TIMEOUT_MS = 1800000;
inline constexpr int PBF_STAGE_LOCK_TIMEOUT_MS = 60000;
// The module of the load's PEC sessions and of the places they take.
inline constexpr const char* PBF_PEC_MODULE = "pbf_carga";

// "pbf_param_types AS (SELECT $1::<t1>, ...)": the CTE that types every parameter.
std::string param_types_cte(const std::vector<std::string>& types);

db::Row _pbf_esus_config(const std::string& base);
// Dedicated read-only PEC session with the stage time limits.
std::unique_ptr<pec::ConexaoPec> _pbf_connect_esus(const db::Row& config, const std::string& base);
void _pbf_apply_query_timeouts(pec::Conexao& conn);

bool _pbf_strict_ibge_filters_enabled();
std::string _pbf_relax_extra_ibge_filters(const std::string& query);
db::Rows _pbf_fetch_esus(pec::Conexao& conn, const std::string& query, const db::Params& params);
long long _pbf_fetch_esus_int(pec::Conexao& conn, const std::string& query, const db::Params& params = {});

// Column names of a PEC table of schema public.
std::set<std::string> _esus_columns(pec::Conexao& conn, const std::string& table);
// The municipality condition for `alias` of `table` comparing with the
// placeholder `param` (e.g. "$4"); empty in relaxed mode or without columns.
std::string _pbf_ibge_filter_for_table(pec::Conexao& conn, const std::string& table, const std::string& alias,
                                       const std::string& param);

// A PostgreSQL text-array literal.
std::string text_array(const std::vector<std::string>& values);

}  // namespace quorvel::pbf
