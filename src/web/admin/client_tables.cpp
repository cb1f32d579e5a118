/*
 * Creates the tables that belong to one client, together with its integration row, and the
 * branding table shared by all clients, in both cases only while schema changes are allowed. The
 * first function opens its own cursor, the second works on the caller's, whose owner decides about
 * the commit. Every statement tolerates objects that already exist, so both can run repeatedly.
 */
#include "web/admin/client_tables.hpp"

#include "db/ddl.hpp"

namespace quorvel::web {

void _ensure_client_core_tables(const std::string& base) {
  // Comes before the check for allowed changes, so an unusable base throws in either case.
  const std::string suffix = db::safe_base_suffix(base);
  if (!db::changes_allowed()) return;
  // Table names cannot be bound as parameters, so the statements are built only from names derived
  // from the reduced suffix.
  const std::string embed = "public." + db::client_table("powerbi_embed", suffix);
  const std::string cache = "public." + db::client_table("powerbi_cache", suffix);
  const std::string integrador = "public." + db::client_table("rl_integrador", suffix);
  db::cursor(true, [&](db::Cursor& cur) {
    db::run_on(cur, {
        "CREATE TABLE IF NOT EXISTS " + embed + " ("
        "id_embed SERIAL PRIMARY KEY, "
        "locatario_id TEXT NOT NULL DEFAULT '', "
        "client_id TEXT NOT NULL DEFAULT '', "
        "client_secret TEXT NOT NULL DEFAULT '', "
        "group_id TEXT NOT NULL DEFAULT '', "
        "active_report INTEGER NOT NULL DEFAULT 1, "
        "active INTEGER NOT NULL DEFAULT 0, "
        "report_id TEXT NOT NULL DEFAULT '', "
        "dataset_id TEXT, "
        "name TEXT NOT NULL DEFAULT '', "
        "page TEXT NOT NULL DEFAULT '', "
        "config TEXT NOT NULL DEFAULT '', "
        "token TEXT, "
        "token_id TEXT, "
        "expiration TIMESTAMPTZ"
        ")",
        "CREATE TABLE IF NOT EXISTS " + cache + " ("
        "scope_hash TEXT PRIMARY KEY, "
        "token TEXT NOT NULL, "
        "token_id TEXT, "
        "expiration TIMESTAMPTZ NOT NULL, "
        "report_ids JSONB NOT NULL DEFAULT '[]'::JSONB, "
        "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()"
        ")",
        "CREATE TABLE IF NOT EXISTS " + integrador + " ("
        "id_sistema BIGSERIAL PRIMARY KEY, "
        "descricao TEXT NOT NULL UNIQUE, "
        "host TEXT, "
        "port INTEGER, "
        "sslmode TEXT, "
        "dbname TEXT, "
        "username TEXT, "
        "password TEXT, "
        "active BOOLEAN NOT NULL DEFAULT FALSE, "
        "dt_ativacao DATE, "
        "access_token TEXT, "
        "scope TEXT, "
        "token_type TEXT, "
        "expires_in BIGINT, "
        "dt_token TIMESTAMPTZ"
        ")",
    });
    // ON CONFLICT needs the UNIQUE constraint on descricao declared above. A row that already
    // exists keeps its host, credentials and active flag.
    cur.execute("INSERT INTO " + integrador +
                    " (descricao, active, dt_ativacao, expires_in, dt_token) "
                    "VALUES ($1, FALSE, CURRENT_DATE, 0, NOW()) ON CONFLICT (descricao) DO NOTHING",
                {ESUS_APS_INTEGRATION});
  });
}

// The UNIQUE id_cliente allows one branding row per client; an insert must supply both titles and
// the message, which are NOT NULL without a default.
void _ensure_personalizacao_table(db::Cursor& cur) {
  if (!db::changes_allowed()) return;
  const std::string alter = "ALTER TABLE public.personalizacao_cliente ADD COLUMN IF NOT EXISTS ";
  // CREATE TABLE IF NOT EXISTS leaves an existing table untouched, so the ALTER statements bring
  // older tables up to the same columns. A further column has to be added in both places.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS public.personalizacao_cliente ("
      "id_personalizacao SERIAL PRIMARY KEY, "
      "id_cliente INTEGER NOT NULL UNIQUE, "
      "titulo_site VARCHAR(255) NOT NULL, "
      "titulo_boas_vindas VARCHAR(255) NOT NULL, "
      "mensagem_boas_vindas TEXT NOT NULL, "
      "logo_in VARCHAR(255), "
      "logo_in_mimetype VARCHAR(50), "
      "logo_in_tamanho INTEGER, "
      "logo_out VARCHAR(255), "
      "logo_out_mimetype VARCHAR(50), "
      "logo_out_tamanho INTEGER, "
      "favicon VARCHAR(255), "
      "favicon_mimetype VARCHAR(50), "
      "favicon_tamanho INTEGER"
      ")",
      alter + "logo_in_mimetype VARCHAR(50)",
      alter + "logo_in_tamanho INTEGER",
      alter + "logo_out_mimetype VARCHAR(50)",
      alter + "logo_out_tamanho INTEGER",
      alter + "favicon VARCHAR(255)",
      alter + "favicon_mimetype VARCHAR(50)",
      alter + "favicon_tamanho INTEGER",
  });
}

}  // namespace quorvel::web
