/*
 * Creates the two tables that hold what an ordinary user may open and which teams they are limited
 * to, one set of rows per user and client. The SQL runs on the caller's cursor, so it takes effect
 * with the caller's transaction. The tables for users and clients must exist first, because both
 * new tables reference them.
 */
#include "web/admin/user_tables.hpp"

#include "db/ddl.hpp"

namespace quorvel::web {

void _ensure_user_permission_tables(db::Cursor& cur) {
  if (!db::changes_allowed()) return;
  // Each statement can be run again, but IF NOT EXISTS leaves an existing table as it is, so a
  // column added here does not reach it.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS public.cd_usuario_page_access ("
      "id_access BIGSERIAL PRIMARY KEY, "
      "id_usuario INTEGER NOT NULL REFERENCES public.cd_usuarios(id_usuario) ON DELETE CASCADE, "
      "id_cliente INTEGER NOT NULL REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE, "
      "page_key TEXT NOT NULL, "
      "page_name TEXT NOT NULL DEFAULT '', "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (id_usuario, id_cliente, page_key)"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_cd_usuario_page_access_lookup "
      "ON public.cd_usuario_page_access (id_usuario, id_cliente, page_key) WHERE active",
      "CREATE TABLE IF NOT EXISTS public.cd_usuario_equipes ("
      "id_usuario INTEGER NOT NULL REFERENCES public.cd_usuarios(id_usuario) ON DELETE CASCADE, "
      "id_cliente INTEGER NOT NULL REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE, "
      "nu_ine TEXT NOT NULL, "
      "no_equipe TEXT NOT NULL DEFAULT '', "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "PRIMARY KEY (id_usuario, id_cliente, nu_ine)"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_cd_usuario_equipes_lookup "
      "ON public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine)",
  });
}

}  // namespace quorvel::web
