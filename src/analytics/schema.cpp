/*
 * Holds the DDL of the production summary store: a table of aggregated counts, a table that tracks
 * the processing state per record type, and a table with one JSON document per client and year.
 * Every table carries `base` and `ano` in its unique key, so clients share the tables and are told
 * apart by value. Each statement uses IF NOT EXISTS, so running the list again is harmless.
 */
#include "analytics/schema.hpp"

#include "db/ddl.hpp"

namespace quorvel::analytics {

// IF NOT EXISTS compares names alone: a column or constraint edited here does not reach a table
// that already exists.
void _ensure_producao_tables() {
  if (!db::changes_allowed()) return;
  // Order matters, since each index needs its table to exist first. The text columns in the unique
  // key of the aggregate table are NOT NULL with '' as default because PostgreSQL treats NULLs as
  // distinct there, which would let duplicate rows in.
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.producao_resumo_agregado ("
      "id BIGSERIAL PRIMARY KEY, "
      "base TEXT NOT NULL, "
      "ano INTEGER NOT NULL, "
      "ficha TEXT NOT NULL, "
      "no_ficha TEXT NOT NULL, "
      "mes VARCHAR(7) NOT NULL, "
      "unidade TEXT NOT NULL DEFAULT '', "
      "equipe TEXT NOT NULL DEFAULT '', "
      "profissional TEXT NOT NULL DEFAULT '', "
      "cbo TEXT NOT NULL DEFAULT '', "
      "qt_registro BIGINT NOT NULL DEFAULT 0, "
      "qt_procedimentos_realizados BIGINT NOT NULL DEFAULT 0, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (base, ano, ficha, mes, unidade, equipe, profissional, cbo)"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_producao_resumo_agregado_lookup "
      "ON public.producao_resumo_agregado (base, ano, mes, ficha)",
      "CREATE TABLE IF NOT EXISTS public.producao_resumo_controle ("
      "id BIGSERIAL PRIMARY KEY, "
      "base TEXT NOT NULL, "
      "ano INTEGER NOT NULL, "
      "ficha TEXT NOT NULL, "
      "last_id BIGINT NOT NULL DEFAULT 0, "
      "status TEXT NOT NULL DEFAULT 'pending', "
      "started_at TIMESTAMPTZ, "
      "finished_at TIMESTAMPTZ, "
      "last_success_at TIMESTAMPTZ, "
      "rows_processed BIGINT NOT NULL DEFAULT 0, "
      "message TEXT, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (base, ano, ficha)"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_producao_resumo_controle_lookup "
      "ON public.producao_resumo_controle (base, ano, ficha)",
      "CREATE INDEX IF NOT EXISTS idx_producao_resumo_controle_success "
      "ON public.producao_resumo_controle (base, ano, last_success_at DESC)",
      "CREATE TABLE IF NOT EXISTS public.producao_resumo_cache ("
      "id BIGSERIAL PRIMARY KEY, "
      "base TEXT NOT NULL, "
      "ano INTEGER NOT NULL, "
      "data JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "source_rows BIGINT NOT NULL DEFAULT 0, "
      "source_last_id BIGINT NOT NULL DEFAULT 0, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (base, ano)"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_producao_resumo_cache_lookup "
      "ON public.producao_resumo_cache (base, ano)",
  });
}

}  // namespace quorvel::analytics
