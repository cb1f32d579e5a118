/*
 * Names, creates and migrates the PostgreSQL tables behind the BPA-I pages. Each `_ensure_`
 * function settles the table name, returns it at once when schema changes are not allowed, and
 * otherwise hands an ordered list of statements to `db::run_committed` before returning the same
 * name. The shared tables have fixed names, while per-client names go through
 * `_tabela_do_cliente`, which may query the catalogue even when nothing can be changed. The
 * statements use `IF NOT EXISTS` or `IF EXISTS`, or move whatever rows still match, so a list can
 * run again on an installed schema.
 */
#include "sia/bpai/schema.hpp"

#include "db/db.hpp"
#include "db/ddl.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "sia/bpai/generator_settings.hpp"

namespace quorvel::sia {

namespace {

// A name as PostgreSQL keeps it: at most 63 bytes, cut on a character boundary.
std::string nome_postgres(std::string nome) {
  // The byte at the cut decides: a UTF-8 continuation byte (10xxxxxx) there means a character
  // would be split, so the cut moves back to its first byte. For a 64-byte name ending in a
  // two-byte letter, byte 63 is a continuation, the cut moves to 62 and 62 bytes remain.
  if (nome.size() > 63) {
    std::size_t cut = 63;
    while (cut > 0 && (static_cast<unsigned char>(nome[cut]) & 0xC0) == 0x80) --cut;
    nome.resize(cut);
  }
  return nome;
}

}  // namespace

std::string _ensure_bpai_servicos_table() {
  if (!db::changes_allowed()) return BPAI_SERVICOS_TABLE;
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.bpai_servicos ("
      "co_servico VARCHAR(3) PRIMARY KEY, "
      "ds_servico VARCHAR(180) NOT NULL DEFAULT '', "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP"
      ")",
      "CREATE INDEX IF NOT EXISTS bpai_servicos_ds_idx ON public.bpai_servicos (LOWER(ds_servico))",
  });
  return BPAI_SERVICOS_TABLE;
}

// The pair of service and classification is the key, so the same classification code may appear
// under several services, while `co_cdn_it` may appear once in the whole table. No foreign key
// ties `co_servico` to the services table.
std::string _ensure_bpai_classificacoes_table() {
  if (!db::changes_allowed()) return BPAI_CLASSIFICACOES_TABLE;
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.bpai_classificacoes ("
      "co_servico VARCHAR(3) NOT NULL, "
      "co_classificacao VARCHAR(3) NOT NULL, "
      "co_cdn_it VARCHAR(6) NOT NULL, "
      "ds_classificacao VARCHAR(180) NOT NULL DEFAULT '', "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "PRIMARY KEY (co_servico, co_classificacao), "
      "UNIQUE (co_cdn_it)"
      ")",
      "CREATE INDEX IF NOT EXISTS bpai_classificacoes_servico_idx "
      "ON public.bpai_classificacoes (co_servico)",
      "CREATE INDEX IF NOT EXISTS bpai_classificacoes_ds_idx "
      "ON public.bpai_classificacoes (LOWER(ds_classificacao))",
  });
  return BPAI_CLASSIFICACOES_TABLE;
}

namespace {

// The columns of a link after its id, as the link table first declared them.
constexpr const char* COLUNAS_DO_VINCULO =
    "cliente VARCHAR(120) NOT NULL DEFAULT '', "
    "cpf VARCHAR(11) NOT NULL DEFAULT '', "
    "cns VARCHAR(15) NOT NULL DEFAULT '', "
    "profissional VARCHAR(180) NOT NULL DEFAULT '', "
    "profissional_norm VARCHAR(180) NOT NULL DEFAULT '', "
    "procedimento VARCHAR(10) NOT NULL, "
    "cid10 VARCHAR(20) NOT NULL, "
    "cid10_normalizado VARCHAR(4) NOT NULL, "
    "data_atendimento DATE NOT NULL DEFAULT CURRENT_DATE, "
    "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP";

}  // namespace

// The order of the statements matters. The `base` column must exist before the move, which picks
// rows by `base = ''`, the value the new column gives to rows already stored. The move runs on
// each permitted call, so a link written later with an empty `base` is also taken out of the
// active table. A column added to the link must also go into the three column lists of the move,
// and needs its own ALTER, since CREATE TABLE IF NOT EXISTS leaves an existing table as it is.
std::string _ensure_bpai_cid10_table() {
  if (!db::changes_allowed()) return BPAI_CID10_TABLE;
  db::run_committed({
      std::string("CREATE TABLE IF NOT EXISTS public.bpai_cid10_vinculos (id BIGSERIAL PRIMARY KEY, ") +
          COLUNAS_DO_VINCULO + ")",
      // The client a link belongs to (its base suffix); the unit in
      // `cliente` is one of that client's units.
      "ALTER TABLE public.bpai_cid10_vinculos ADD COLUMN IF NOT EXISTS base TEXT NOT NULL DEFAULT ''",
      // Links stored before they named their client (those without a unit
      // among them) applied to every client whose unit bore the name, or to
      // every unit: they are moved aside, kept whole for the global
      // administrator, and apply nowhere.
      std::string("CREATE TABLE IF NOT EXISTS public.bpai_cid10_vinculos_sem_cliente (id BIGINT PRIMARY KEY, ") +
          COLUNAS_DO_VINCULO + ", afastado_em TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      // One statement: a row leaves the links only as it enters the table
      // aside (a conflict there fails the statement and moves nothing).
      "WITH movidos AS (DELETE FROM public.bpai_cid10_vinculos WHERE base = '' RETURNING id, cliente, cpf, cns, "
      "profissional, profissional_norm, procedimento, cid10, cid10_normalizado, data_atendimento, created_at, "
      "updated_at) "
      "INSERT INTO public.bpai_cid10_vinculos_sem_cliente (id, cliente, cpf, cns, profissional, profissional_norm, "
      "procedimento, cid10, cid10_normalizado, data_atendimento, created_at, updated_at) "
      "SELECT id, cliente, cpf, cns, profissional, profissional_norm, procedimento, cid10, cid10_normalizado, "
      "data_atendimento, created_at, updated_at FROM movidos",
      // The identity of a link includes its client: two clients may have
      // units of the same name.
      "CREATE UNIQUE INDEX IF NOT EXISTS ux_bpai_cid10_base_lookup ON public.bpai_cid10_vinculos "
      "(base, cliente, cpf, cns, profissional_norm, procedimento, data_atendimento)",
      "DROP INDEX IF EXISTS public.ux_bpai_cid10_lookup",
      "CREATE INDEX IF NOT EXISTS idx_bpai_cid10_consulta ON public.bpai_cid10_vinculos "
      "(data_atendimento, procedimento, cpf, cns)",
      "CREATE INDEX IF NOT EXISTS idx_bpai_cid10_cliente_data ON public.bpai_cid10_vinculos "
      "(cliente, data_atendimento)",
  });
  return BPAI_CID10_TABLE;
}

// With the suffix "_Norte", the exact name "bpai_proceds_Norte" wins if that table exists;
// otherwise the folded name is returned, and that is the name a new table gets. The catalogue is
// queried only when the two names differ. Callers must use the returned name rather than build
// their own, or they could reach a different table.
std::string _tabela_do_cliente(std::string_view prefixo, std::string_view sufixo) {
  const std::string nome = nome_postgres(std::string(prefixo).append(sufixo));
  const std::string minusculo = db::client_table_name(prefixo, sufixo);
  if (minusculo == nome) return nome;
  return _tabela_existe(nome) ? nome : minusculo;
}

// The name is bound as a value and compared as text, so letter case counts and it must be passed
// without quotes. `information_schema.tables` also lists views, and shows only relations the
// current role has some right to.
bool _tabela_existe(const std::string& table) {
  const auto row = db::fetch_one(
      "SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = $1) AS e",
      {table});
  // No row, or a value that is not a boolean, counts as the table being absent.
  return row && (*row)["e"].is_boolean() && (*row)["e"].get<bool>();
}

namespace {

// The primary key together with `CHECK (id = 1)` limits the table to one row.
// `COLUNAS_DO_CABECALHO` ends in a comma and a space, so the next column follows it directly.
// `selvan_default` is placed in the SQL literal as it stands and must hold no single quote; both
// callers pass fixed text.
std::string bpa_table_ddl(const std::string& table, const std::string& constraint, const std::string& selvan_default) {
  return "CREATE TABLE IF NOT EXISTS public." + db::quote_ident(table) + " (" + COLUNAS_DO_CABECALHO +
         "versao_sistema VARCHAR(20) NOT NULL DEFAULT 'TALVANE', "
         "selvan_api_url TEXT NOT NULL DEFAULT '" + selvan_default + "', "
         "active BOOLEAN NOT NULL DEFAULT TRUE, "
         "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
         "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
         "CONSTRAINT " + db::quote_ident(constraint) + " CHECK (id = 1)"
         ")";
}

}  // namespace

// The check name is cut the way PostgreSQL would cut it: a 60-byte ASCII table name plus the 11
// bytes of "_single_row" keeps just "_si" of the ending.
std::string _ensure_bpa_table(const std::string& cliente) {
  const std::string table = _tabela_do_cliente("bpa_entidade_config", cliente);
  if (!db::changes_allowed()) return table;
  db::run_committed({bpa_table_ddl(table, nome_postgres(table + "_single_row"), "")});
  return table;
}

// Resolves to the same table as `_ensure_bpa_table`, so whichever runs first fixes the check name
// and the default address; the other then finds the table and alters nothing.
std::string _ensure_bpa_generator_table(const std::string& cliente) {
  const std::string table = _tabela_do_cliente("bpa_entidade_config", cliente);
  if (!db::changes_allowed()) return table;
  db::run_committed({bpa_table_ddl(table, safe_constraint_name(table, "single_row"), "http://127.0.0.1:8097")});
  return table;
}

// A magnitude of 1234567890123456789 gives "123456789012"; one shorter than 12 digits is kept
// whole. The hash must stay the same between runs, because other digits would make `IF NOT EXISTS`
// miss the present indexes and build a second set.
std::string detail::_bpai_table_hash_digits(const std::string& table) {
  return std::to_string(db::stable_hash_magnitude(table)).substr(0, 12);
}

namespace {

// Ensures a saved-list table of that shape under the full table name `table`.
std::string _ensure_proceds_table(const std::string& table) {
  if (!db::changes_allowed()) return table;
  const std::string digits = detail::_bpai_table_hash_digits(table);
  const std::string quoted = "public." + db::quote_ident(table);
  // `tipo` is added before the indexes because both of them use it; rows in a table that lacked it
  // become kind 'c'. The unique index covers code and kind, so one code may be saved once under
  // each kind. Index names are shared across the schema, hence the digits of the table name, which
  // also keep them at 34 bytes or fewer however long the table name is.
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS " + quoted + " ("
      "co_proced VARCHAR(10) NOT NULL, "
      "tipo CHAR(1) NOT NULL DEFAULT 'c', "
      "co_seq_dim_procedimento BIGINT, "
      "no_procedimento TEXT NOT NULL DEFAULT '', "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP"
      ")",
      "ALTER TABLE " + quoted + " ADD COLUMN IF NOT EXISTS tipo CHAR(1) NOT NULL DEFAULT 'c'",
      "CREATE UNIQUE INDEX IF NOT EXISTS " + db::quote_ident("uidx_bpai_proceds_" + digits) + " ON " +
          quoted + " (co_proced, tipo)",
      "CREATE INDEX IF NOT EXISTS " + db::quote_ident("idx_bpai_proceds_tipo_" + digits) + " ON " +
          quoted + " (tipo, active, co_proced)",
  });
  return table;
}

}  // namespace

std::string _ensure_bpai_proceds_table(const std::string& cliente) {
  return _ensure_proceds_table(_tabela_do_cliente("bpai_proceds", cliente));
}

}  // namespace quorvel::sia
