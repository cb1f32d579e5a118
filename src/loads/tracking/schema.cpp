/*
 * Brings the run, client and process tables to the shape the load tracking expects, by one list of
 * statements handed over as a single batch. Each statement carries IF NOT EXISTS, so a repeat on
 * an installed database leaves tables, columns and indexes as they are.
 */
#include "loads/tracking/schema.hpp"

#include "db/ddl.hpp"

namespace quorvel::loads {

// Client rows hang on their run: deleting a run removes them by cascade, and UNIQUE (id_execucao,
// base) allows one row per client in a run. `instancia` has no default, so runs recorded before
// that column existed hold null in it.
void _ensure_quorvel_tables() {
  // Where changes are not allowed no statement is sent, and the caller goes on with the tables as
  // they stand.
  if (!db::changes_allowed()) return;
  // The order of the list matters. The runs' table comes before the clients' table that references
  // it, and `periodo` is added before the index that uses it, since CREATE TABLE skips a table
  // that exists already and would leave an older one without the column.
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.carga_quorvel_execucoes ("
      "id_execucao BIGSERIAL PRIMARY KEY, "
      "tarefa TEXT NOT NULL, "
      "periodo TEXT NOT NULL DEFAULT '', "
      "status TEXT NOT NULL DEFAULT 'running', "
      "started_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "finished_at TIMESTAMPTZ, "
      "next_allowed_at TIMESTAMPTZ, "
      "pid INTEGER, "
      "message TEXT, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()"
      ")",
      "ALTER TABLE public.carga_quorvel_execucoes ADD COLUMN IF NOT EXISTS periodo TEXT NOT NULL DEFAULT ''",
      // the key of the process that opened the run (see loads/tracking/instance.hpp)
      "ALTER TABLE public.carga_quorvel_execucoes ADD COLUMN IF NOT EXISTS instancia BIGINT",
      "CREATE INDEX IF NOT EXISTS idx_carga_quorvel_execucoes_lookup "
      "ON public.carga_quorvel_execucoes (tarefa, started_at DESC, id_execucao DESC)",
      "CREATE INDEX IF NOT EXISTS idx_carga_quorvel_execucoes_periodo "
      "ON public.carga_quorvel_execucoes (tarefa, periodo, started_at DESC, id_execucao DESC)",
      "CREATE TABLE IF NOT EXISTS public.carga_quorvel_clientes ("
      "id_cliente_execucao BIGSERIAL PRIMARY KEY, "
      "id_execucao BIGINT NOT NULL REFERENCES public.carga_quorvel_execucoes(id_execucao) ON DELETE CASCADE, "
      "tarefa TEXT NOT NULL, "
      "base TEXT NOT NULL, "
      "nome TEXT NOT NULL, "
      "status TEXT NOT NULL DEFAULT 'running', "
      "message TEXT, "
      "detalhes JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "started_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "finished_at TIMESTAMPTZ, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (id_execucao, base)"
      ")",
      "ALTER TABLE public.carga_quorvel_clientes "
      "ADD COLUMN IF NOT EXISTS detalhes JSONB NOT NULL DEFAULT '{}'::JSONB",
      "CREATE INDEX IF NOT EXISTS idx_carga_quorvel_clientes_execucao "
      "ON public.carga_quorvel_clientes (id_execucao, status, updated_at DESC)",
      // the board's latest row of each task and client, and the runs started since a moment
      "CREATE INDEX IF NOT EXISTS idx_carga_quorvel_clientes_tarefa_base "
      "ON public.carga_quorvel_clientes (tarefa, ltrim(base, '_'), id_execucao DESC)",
      "CREATE INDEX IF NOT EXISTS idx_carga_quorvel_execucoes_inicio "
      "ON public.carga_quorvel_execucoes (started_at DESC, id_execucao DESC)",
      // the sign of life of each process key (see loads/tracking/instance.hpp)
      "CREATE TABLE IF NOT EXISTS public.carga_quorvel_processos ("
      "instancia BIGINT PRIMARY KEY, "
      "visto_em TIMESTAMPTZ NOT NULL DEFAULT NOW()"
      ")",
  });
}

}  // namespace quorvel::loads
