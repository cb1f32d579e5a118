// Route family of the PBF load pipeline (module `routes`): the load control,
// cache and per-client data tables of the Bolsa Familia health follow-up.
#pragma once

#include <string>

#include "db/db.hpp"

namespace quorvel::pbf {

// Inside a schema migration scope creates, on the caller's cursor, the shared
// tables `pbf_saude_controle`, `pbf_saude_dashboard_cache`,
// `pbf_saude_vigencia_cache` and `pbf_saude_key_cache_control` with their
// indexes; outside it only checks the installed schema. Does not commit.
void _pbf_control_ensure(db::Cursor& cur);

// Inside a schema migration scope creates, on the caller's cursor, the
// per-client tables `cd_cad_cidadao_pec`, `cd_beneficiario_pec`,
// `cd_acomp_cidadao_esus_pbf` and `pbf_cidadao_chave` + `base` (the client's
// reduced base, leading underscore included), their later columns and
// indexes; index names take the base without its leading underscores and are
// cut to 63 bytes. Outside the scope it only checks the schema. Does not commit.
void _pbf_ensure_local_schema(db::Cursor& cur, const std::string& base);

}  // namespace quorvel::pbf
