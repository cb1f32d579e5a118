// Technical note 12 exception for prison primary-care teams (eAPP): an
// administrator confirms, per team and quadrimestre, that the team has no
// female population or no eligible pregnant women.
#pragma once

#include <string_view>

namespace quorvel::indicators {

// The storage table (schema public), one table for all clients keyed by base.
inline constexpr std::string_view EAPP_EXCECAO_TABELA = "orvalis_360_eapp_excecao_nt12";

// Creation statement of the table, a single statement without parameters.
// The schema migrations execute it (db::execute) while schema changes are
// allowed; running it again on an existing table changes nothing.
inline constexpr std::string_view EAPP_EXCECAO_DDL =
    "CREATE TABLE IF NOT EXISTS public.orvalis_360_eapp_excecao_nt12 ("
    "base TEXT NOT NULL, "
    "nu_ine TEXT NOT NULL, "
    "quadrimestre TEXT NOT NULL, "
    "condicao TEXT NOT NULL CHECK (condicao IN ('sem_populacao_feminina', 'sem_gestantes_elegiveis')), "
    "cnes TEXT NOT NULL, "
    "fonte TEXT NOT NULL, "
    "definido_por TEXT NOT NULL DEFAULT '', "
    "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
    "PRIMARY KEY (base, nu_ine, quadrimestre))";

}  // namespace quorvel::indicators
