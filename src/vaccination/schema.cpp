/*
 * Creates the campaign table and its indexes with statements that can be repeated, because each
 * uses IF NOT EXISTS. Both entry points ask db::changes_allowed() first and run no statement of
 * their own when it answers false.
 */
#include "vaccination/schema.hpp"

#include "db/ddl.hpp"

namespace quorvel::vaccination {

namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added to this text does not reach a
// database that already has the table.
constexpr const char* CREATE_CAMPANHAS =
    "CREATE TABLE IF NOT EXISTS public.vacinacao_campanhas ("
    "id BIGSERIAL PRIMARY KEY, "
    "base TEXT NOT NULL, "
    "nome TEXT NOT NULL, "
    "imunobiologico TEXT NOT NULL, "
    "dose TEXT NOT NULL DEFAULT '', "
    "sexo TEXT NOT NULL DEFAULT '', "
    "idade_min INTEGER, "
    "idade_max INTEGER, "
    "condicao TEXT NOT NULL DEFAULT 'nenhuma', "
    "condicao_ciap TEXT NOT NULL DEFAULT '', "
    "condicao_cid TEXT NOT NULL DEFAULT '', "
    "data_vacina_inicio DATE, "
    "data_vacina_fim DATE, "
    "data_referencia DATE, "
    "ativo BOOLEAN NOT NULL DEFAULT TRUE, "
    "definido_por TEXT NOT NULL DEFAULT '', "
    "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
    "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()"
    ")";

}  // namespace

void _prepare_vacinacao_schema() {
  if (!db::changes_allowed()) return;
  // The table goes first because both indexes refer to it.
  db::run_committed({CREATE_CAMPANHAS,
                     "CREATE INDEX IF NOT EXISTS idx_vacinacao_campanhas_base ON public.vacinacao_campanhas (base)",
                     "CREATE INDEX IF NOT EXISTS idx_vacinacao_campanhas_base_ativo "
                     "ON public.vacinacao_campanhas (base, ativo)"});
}

// Creates the table without the indexes, which only _prepare_vacinacao_schema adds.
void _ensure_vacinacao_campanhas_table() {
  if (db::changes_allowed()) db::run_committed({CREATE_CAMPANHAS});
}

}  // namespace quorvel::vaccination
