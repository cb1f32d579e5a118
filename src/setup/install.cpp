/*
 * Builds the wizard's database schema and its first rows on one connection and in one transaction.
 * _install_schema checks the administrator, opens the connection, then creates the core tables
 * with their seed rows, the tables of the base "admin" and the run-tracking tables, and commits
 * once at the end; an error on the way rolls the work back. The statements are written to be run
 * again over an existing database: tables and columns are added where missing, while seed rows are
 * inserted, refreshed or kept according to their own conflict rule.
 */
#include "setup/install.hpp"

#include <vector>

#include "auth/password_hash.hpp"
#include "common/user_error.hpp"
#include "platform/ascii.hpp"
#include "setup/form.hpp"

namespace quorvel::setup {

namespace {

// Characters, not bytes: a UTF-8 continuation byte does not start one.
size_t char_count(std::string_view text) {
  // Used for the minimum password length, so that accented letters count once: "senhaé" has 7
  // bytes but 6 characters and is long enough.
  size_t n = 0;
  for (unsigned char c : text) {
    // The two top bits of a continuation byte are 10. For é, bytes C3 A9, C3 & C0 gives C0 and is
    // counted, while A9 & C0 gives 80 and is skipped.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Statements run in list order on the caller's cursor and inside its transaction; an exception
// stops the list at that point and leaves commit or rollback to the caller.
void run_all(db::Cursor& cur, const std::vector<std::string>& statements) {
  for (const auto& sql : statements) cur.execute(sql);
}

// Order matters here: a table comes after the ones its foreign keys name, and an index after the
// ALTER that may add its columns. CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so
// a new column belongs both in the CREATE and in an ALTER. The ALTER for alias and base leaves out
// NOT NULL, because adding such a column without a default fails on a table that has rows.
const std::vector<std::string>& core_ddl() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Adjacent literals are joined by the compiler: a comma missing between two entries would
  // silently merge two statements into one, and a continued literal needs its leading space.
  static const std::vector<std::string> statements = {
      // Access profiles.
      "CREATE TABLE IF NOT EXISTS public.lt_perfil ("
      " id_perfil INTEGER PRIMARY KEY,"
      " descricao TEXT NOT NULL,"
      " tipo TEXT NOT NULL UNIQUE,"
      " ativo BOOLEAN NOT NULL DEFAULT TRUE)",
      // Clients; client 1 is the administrative client.
      "CREATE TABLE IF NOT EXISTS public.cd_clientes ("
      " id_cliente SERIAL PRIMARY KEY,"
      " nome TEXT NOT NULL,"
      " ativo BOOLEAN NOT NULL DEFAULT TRUE,"
      " co_ibge TEXT NOT NULL DEFAULT '',"
      " populacao_ibge INTEGER NOT NULL DEFAULT 0,"
      " tipo_cliente TEXT NOT NULL DEFAULT 'talvane',"
      " alias TEXT NOT NULL UNIQUE,"
      " base TEXT NOT NULL UNIQUE,"
      " data DATE NOT NULL DEFAULT CURRENT_DATE,"
      " info TEXT NOT NULL DEFAULT 'talvane',"
      " eap_equipes_20h TEXT,"
      " equipes_perfil TEXT)",
      "ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS ativo BOOLEAN NOT NULL DEFAULT TRUE",
      "ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS co_ibge TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS populacao_ibge INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS tipo_cliente TEXT NOT NULL DEFAULT 'talvane'",
      "ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS alias TEXT",
      "ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS base TEXT",
      "ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS data DATE NOT NULL DEFAULT CURRENT_DATE",
      "ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS info TEXT NOT NULL DEFAULT 'talvane'",
      "ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS eap_equipes_20h TEXT",
      "ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS equipes_perfil TEXT",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_cd_clientes_alias_unique ON public.cd_clientes (alias)",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_cd_clientes_base_unique ON public.cd_clientes (base)",
      // Signed link of the PEC, one row per client.
      "CREATE TABLE IF NOT EXISTS public.pec_external_integrations ("
      " id_cliente INTEGER PRIMARY KEY REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE,"
      " public_id TEXT NOT NULL UNIQUE,"
      " enabled BOOLEAN NOT NULL DEFAULT FALSE,"
      " signing_key TEXT,"
      " pec_origin TEXT,"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW())",
      "ALTER TABLE public.pec_external_integrations ADD COLUMN IF NOT EXISTS public_id TEXT",
      "ALTER TABLE public.pec_external_integrations ADD COLUMN IF NOT EXISTS enabled BOOLEAN NOT NULL DEFAULT FALSE",
      "ALTER TABLE public.pec_external_integrations ADD COLUMN IF NOT EXISTS signing_key TEXT",
      "ALTER TABLE public.pec_external_integrations ADD COLUMN IF NOT EXISTS pec_origin TEXT",
      "ALTER TABLE public.pec_external_integrations ADD COLUMN IF NOT EXISTS created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()",
      "ALTER TABLE public.pec_external_integrations ADD COLUMN IF NOT EXISTS updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_pec_external_integrations_public_id"
      " ON public.pec_external_integrations (public_id)",
      // One row per signed-link request.
      "CREATE TABLE IF NOT EXISTS public.pec_external_access_log ("
      " id BIGSERIAL PRIMARY KEY,"
      " id_cliente INTEGER REFERENCES public.cd_clientes(id_cliente) ON DELETE SET NULL,"
      " public_id TEXT NOT NULL,"
      " cliente_base TEXT NOT NULL DEFAULT '',"
      " cliente_nome TEXT NOT NULL DEFAULT '',"
      " cnes TEXT NOT NULL DEFAULT '',"
      " documento_profissional TEXT NOT NULL DEFAULT '',"
      " tipo_documento_profissional TEXT NOT NULL DEFAULT '',"
      " documento_cidadao TEXT NOT NULL DEFAULT '',"
      " tipo_documento_cidadao TEXT NOT NULL DEFAULT '',"
      " request_fingerprint TEXT NOT NULL DEFAULT '',"
      " resultado TEXT NOT NULL DEFAULT '',"
      " http_status INTEGER NOT NULL DEFAULT 0,"
      " quadrimestre TEXT,"
      " indicadores TEXT[] NOT NULL DEFAULT ARRAY[]::TEXT[],"
      " duracao_ms INTEGER NOT NULL DEFAULT 0,"
      " accessed_at TIMESTAMPTZ NOT NULL DEFAULT NOW())",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS id_cliente INTEGER",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS public_id TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS cliente_base TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS cliente_nome TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS cnes TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS documento_profissional TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE public.pec_external_access_log"
      " ADD COLUMN IF NOT EXISTS tipo_documento_profissional TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS documento_cidadao TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS tipo_documento_cidadao TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS request_fingerprint TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS resultado TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS http_status INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS quadrimestre TEXT",
      "ALTER TABLE public.pec_external_access_log"
      " ADD COLUMN IF NOT EXISTS indicadores TEXT[] NOT NULL DEFAULT ARRAY[]::TEXT[]",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS duracao_ms INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE public.pec_external_access_log ADD COLUMN IF NOT EXISTS accessed_at TIMESTAMPTZ NOT NULL DEFAULT NOW()",
      "CREATE INDEX IF NOT EXISTS idx_pec_external_access_log_cliente_data"
      " ON public.pec_external_access_log (id_cliente, accessed_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_pec_external_access_log_profissional_data"
      " ON public.pec_external_access_log (documento_profissional, accessed_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_pec_external_access_log_cidadao_data"
      " ON public.pec_external_access_log (documento_cidadao, accessed_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_pec_external_access_log_cnes_data"
      " ON public.pec_external_access_log (cnes, accessed_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_pec_external_access_log_request"
      " ON public.pec_external_access_log (request_fingerprint)",
      // Users.
      "CREATE TABLE IF NOT EXISTS public.cd_usuarios ("
      " id_usuario SERIAL PRIMARY KEY,"
      " id_perfil INTEGER NOT NULL REFERENCES public.lt_perfil(id_perfil),"
      " nome TEXT NOT NULL,"
      " cpf TEXT,"
      " login TEXT NOT NULL UNIQUE,"
      " senha TEXT NOT NULL,"
      " data TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " responsavel TEXT,"
      " ativo BOOLEAN NOT NULL DEFAULT TRUE)",
      "ALTER TABLE public.cd_usuarios ADD COLUMN IF NOT EXISTS cpf TEXT",
      "ALTER TABLE public.cd_usuarios ADD COLUMN IF NOT EXISTS responsavel TEXT",
      "ALTER TABLE public.cd_usuarios ADD COLUMN IF NOT EXISTS ativo BOOLEAN NOT NULL DEFAULT TRUE",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_cd_usuarios_login_unique ON public.cd_usuarios (login)",
      // Which clients a user may open.
      "CREATE TABLE IF NOT EXISTS public.cd_usuario_clientes ("
      " id_usuario INTEGER NOT NULL REFERENCES public.cd_usuarios(id_usuario) ON DELETE CASCADE,"
      " id_cliente INTEGER NOT NULL REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE,"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " PRIMARY KEY (id_usuario, id_cliente))",
      // Page permissions of a user within a client.
      "CREATE TABLE IF NOT EXISTS public.cd_usuario_page_access ("
      " id_access BIGSERIAL PRIMARY KEY,"
      " id_usuario INTEGER NOT NULL REFERENCES public.cd_usuarios(id_usuario) ON DELETE CASCADE,"
      " id_cliente INTEGER NOT NULL REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE,"
      " page_key TEXT NOT NULL,"
      " page_name TEXT NOT NULL DEFAULT '',"
      " active BOOLEAN NOT NULL DEFAULT TRUE,"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " UNIQUE (id_usuario, id_cliente, page_key))",
      "CREATE INDEX IF NOT EXISTS idx_cd_usuario_page_access_lookup"
      " ON public.cd_usuario_page_access (id_usuario, id_cliente, page_key) WHERE active = TRUE",
      // Teams a user is restricted to within a client.
      "CREATE TABLE IF NOT EXISTS public.cd_usuario_equipes ("
      " id_usuario INTEGER NOT NULL REFERENCES public.cd_usuarios(id_usuario) ON DELETE CASCADE,"
      " id_cliente INTEGER NOT NULL REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE,"
      " nu_ine TEXT NOT NULL,"
      " no_equipe TEXT NOT NULL DEFAULT '',"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " PRIMARY KEY (id_usuario, id_cliente, nu_ine))",
      "CREATE INDEX IF NOT EXISTS idx_cd_usuario_equipes_lookup"
      " ON public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine)",
      // Branding of one client.
      "CREATE TABLE IF NOT EXISTS public.personalizacao_cliente ("
      " id_personalizacao SERIAL PRIMARY KEY,"
      " id_cliente INTEGER NOT NULL UNIQUE REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE,"
      " titulo_site VARCHAR(255) NOT NULL,"
      " titulo_boas_vindas VARCHAR(255) NOT NULL,"
      " mensagem_boas_vindas TEXT NOT NULL,"
      " logo_in VARCHAR(255),"
      " logo_in_mimetype VARCHAR(50),"
      " logo_in_tamanho INTEGER,"
      " logo_out VARCHAR(255),"
      " logo_out_mimetype VARCHAR(50),"
      " logo_out_tamanho INTEGER,"
      " favicon VARCHAR(255),"
      " favicon_mimetype VARCHAR(50),"
      " favicon_tamanho INTEGER)",
  };
  return statements;
}

// carga_quorvel_execucoes comes first because carga_quorvel_clientes references it, and deleting a
// run deletes its client rows. The column instancia exists in the ALTER alone, which serves new
// and existing tables alike; no foreign key ties it to carga_quorvel_processos, so a run can
// outlive the process row with its key.
const std::vector<std::string>& quorvel_ddl() {
  // The defaults describe a run that has just begun: a row inserted with nothing but its required
  // columns has status 'running', started_at set to now and finished_at null. UNIQUE (id_execucao,
  // base) allows one row per client base within a run.
  static const std::vector<std::string> statements = {
      "CREATE TABLE IF NOT EXISTS public.carga_quorvel_execucoes ("
      " id_execucao BIGSERIAL PRIMARY KEY,"
      " tarefa TEXT NOT NULL,"
      " periodo TEXT NOT NULL DEFAULT '',"
      " status TEXT NOT NULL DEFAULT 'running',"
      " started_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " finished_at TIMESTAMPTZ,"
      " next_allowed_at TIMESTAMPTZ,"
      " pid INTEGER,"
      " message TEXT,"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW())",
      "ALTER TABLE public.carga_quorvel_execucoes ADD COLUMN IF NOT EXISTS periodo TEXT NOT NULL DEFAULT ''",
      // the key of the process that opened the run (see loads/tracking/instance.hpp)
      "ALTER TABLE public.carga_quorvel_execucoes ADD COLUMN IF NOT EXISTS instancia BIGINT",
      "CREATE INDEX IF NOT EXISTS idx_carga_quorvel_execucoes_lookup"
      " ON public.carga_quorvel_execucoes (tarefa, started_at DESC, id_execucao DESC)",
      "CREATE INDEX IF NOT EXISTS idx_carga_quorvel_execucoes_periodo"
      " ON public.carga_quorvel_execucoes (tarefa, periodo, started_at DESC, id_execucao DESC)",
      "CREATE TABLE IF NOT EXISTS public.carga_quorvel_clientes ("
      " id_cliente_execucao BIGSERIAL PRIMARY KEY,"
      " id_execucao BIGINT NOT NULL REFERENCES public.carga_quorvel_execucoes(id_execucao) ON DELETE CASCADE,"
      " tarefa TEXT NOT NULL,"
      " base TEXT NOT NULL,"
      " nome TEXT NOT NULL,"
      " status TEXT NOT NULL DEFAULT 'running',"
      " message TEXT,"
      " detalhes JSONB NOT NULL DEFAULT '{}'::JSONB,"
      " started_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " finished_at TIMESTAMPTZ,"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " UNIQUE (id_execucao, base))",
      "ALTER TABLE public.carga_quorvel_clientes ADD COLUMN IF NOT EXISTS detalhes JSONB NOT NULL DEFAULT '{}'::JSONB",
      "CREATE INDEX IF NOT EXISTS idx_carga_quorvel_clientes_execucao"
      " ON public.carga_quorvel_clientes (id_execucao, status, updated_at DESC)",
      "CREATE TABLE IF NOT EXISTS public.carga_quorvel_processos ("
      " instancia BIGINT PRIMARY KEY,"
      " visto_em TIMESTAMPTZ NOT NULL DEFAULT NOW())",
  };
  return statements;
}

// Fills the tables core_ddl creates, parents first: the user row needs profile 1, and the link and
// branding rows need client 1. The rows have fixed ids, so a repeated installation meets its own
// rows through ON CONFLICT instead of adding more.
void seed_rows(db::Cursor& cur, const Administrador& admin) {
  struct Perfil {
    int id;
    const char* descricao;
    const char* tipo;
  };
  // The ids are part of the contract: the administrator below is stored with id_perfil 1, so
  // "admin" has to keep that number.
  for (const Perfil& p : {Perfil{1, "Administrador", "admin"}, Perfil{2, "Usuário", "user"},
                          Perfil{3, "Gerente", "gerente"}}) {
    // An existing profile gets its description and type back and is made active again. The
    // conflict rule covers id_perfil alone: since tipo is unique, the same type under another id
    // makes the statement fail.
    cur.execute(
        "INSERT INTO public.lt_perfil (id_perfil, descricao, tipo, ativo) VALUES ($1, $2, $3, TRUE) "
        "ON CONFLICT (id_perfil) DO UPDATE SET descricao = EXCLUDED.descricao, tipo = EXCLUDED.tipo, ativo = TRUE",
        {p.id, p.descricao, p.tipo});
  }
  // An existing client 1 gets back its name, alias, base and info and becomes active, but keeps
  // its co_ibge, population, client type and date. Alias and base are unique, so another client
  // already holding 'admin' makes this fail.
  cur.execute(
      "INSERT INTO public.cd_clientes"
      " (id_cliente, nome, ativo, co_ibge, populacao_ibge, tipo_cliente, alias, base, data, info)"
      " VALUES (1, 'admin', TRUE, '0000000', 0, 'talvane', 'admin', 'admin', CURRENT_DATE, 'talvane')"
      " ON CONFLICT (id_cliente) DO UPDATE SET nome = EXCLUDED.nome, alias = EXCLUDED.alias,"
      " base = EXCLUDED.base, info = EXCLUDED.info, ativo = TRUE");
  // A repeated installation replaces the administrator's name, cpf and password with the ones just
  // given, and restores the login, the profile and the active flag; data and responsavel keep
  // their old values. The password is hashed before it becomes a parameter, so its plain text is
  // not sent in the statement.
  cur.execute(
      "INSERT INTO public.cd_usuarios (id_usuario, id_perfil, nome, cpf, login, senha, data, responsavel, ativo)"
      " VALUES (1, 1, $1, $2, 'admin', $3, NOW(), 'admin', TRUE)"
      " ON CONFLICT (id_usuario) DO UPDATE SET id_perfil = 1, nome = EXCLUDED.nome, cpf = EXCLUDED.cpf,"
      " senha = EXCLUDED.senha, login = 'admin', ativo = TRUE",
      {admin.nome, admin.cpf, auth::hash_password(admin.senha)});
  // The pair is the table's primary key and the row has nothing else to refresh, so an existing
  // link is simply left alone.
  cur.execute(
      "INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES (1, 1)"
      " ON CONFLICT (id_usuario, id_cliente) DO NOTHING");
  // Unlike the rows above, existing branding wins. NULLIF turns '' into null and COALESCE then
  // takes the default: a titulo_site of 'Painel' stays, while '' becomes 'Quorvel'. The parameter
  // $4 serves both logos. The conflict target relies on id_cliente being UNIQUE in this table.
  cur.execute(
      "INSERT INTO public.personalizacao_cliente"
      " (id_cliente, titulo_site, titulo_boas_vindas, mensagem_boas_vindas, logo_in, logo_out)"
      " VALUES (1, $1, $2, $3, $4, $4)"
      " ON CONFLICT (id_cliente) DO UPDATE SET"
      " titulo_site = COALESCE(NULLIF(personalizacao_cliente.titulo_site, ''), EXCLUDED.titulo_site),"
      " titulo_boas_vindas = COALESCE(NULLIF(personalizacao_cliente.titulo_boas_vindas, ''),"
      " EXCLUDED.titulo_boas_vindas),"
      " mensagem_boas_vindas = COALESCE(NULLIF(personalizacao_cliente.mensagem_boas_vindas, ''),"
      " EXCLUDED.mensagem_boas_vindas),"
      " logo_in = COALESCE(NULLIF(personalizacao_cliente.logo_in, ''), EXCLUDED.logo_in),"
      " logo_out = COALESCE(NULLIF(personalizacao_cliente.logo_out, ''), EXCLUDED.logo_out)",
      {"Quorvel", "Bem-vindo", "Acesse os recursos disponíveis no sistema.", "quorvel.ico"});
  // Next generated ids follow the largest existing one (2 on a fresh installation).
  cur.execute(
      "SELECT setval(pg_get_serial_sequence('public.cd_clientes', 'id_cliente'),"
      " GREATEST(COALESCE((SELECT MAX(id_cliente) FROM public.cd_clientes), 0), 1), true)");
  // Inserting an explicit id does not move a SERIAL sequence, so without this the next user would
  // be given id 1 and collide. The final true marks the value as used: with a largest id of 7 the
  // next is 8. GREATEST keeps the value at 1 or more, since the sequence does not accept 0.
  // PostgreSQL does not undo setval on rollback.
  cur.execute(
      "SELECT setval(pg_get_serial_sequence('public.cd_usuarios', 'id_usuario'),"
      " GREATEST(COALESCE((SELECT MAX(id_usuario) FROM public.cd_usuarios), 0), 1), true)");
}

// The administrator checks alone (common::UserError with the Portuguese
// message); returns the normalised administrator.
Administrador _checked_administrador(const Administrador& admin) {
  Administrador out;
  // Trimming comes before the test, so a name made of blanks also gets the default.
  out.nome = ascii::trim(admin.nome);
  if (out.nome.empty()) out.nome = ADMIN_NOME_PADRAO;
  // Punctuation is dropped, so "12.3-4" becomes "1234"; a text without digits ends up empty and
  // gets the default.
  out.cpf = _clean_digits(admin.cpf);
  if (out.cpf.empty()) out.cpf = ADMIN_CPF_PADRAO;
  // The password is not trimmed: blanks at either end belong to it and count towards its length.
  out.senha = admin.senha;
  // The length is tested before the confirmation, so a password that is both short and mistyped is
  // reported as short.
  if (char_count(out.senha) < 6) throw common::UserError(SENHA_CURTA);
  if (admin.confirmacao != out.senha) throw common::UserError(SENHA_NAO_CONFERE);
  // Copied so that the result passes this same check again: _install_schema hands its checked
  // record to _ensure_core_schema, which checks once more, and an empty confirmation would be
  // refused there as a mismatch.
  out.confirmacao = admin.confirmacao;
  return out;
}

}  // namespace

namespace detail {

void _ensure_core_schema(db::Cursor& cur, const Administrador& admin) {
  // Checked before the first statement, so a direct caller with a bad administrator gets the error
  // with the schema untouched.
  const Administrador checked = _checked_administrador(admin);
  run_all(cur, core_ddl());
  // Must follow the DDL, both for the tables and for the unique constraints its ON CONFLICT
  // clauses name.
  seed_rows(cur, checked);
}

}  // namespace detail

// Reads the fields as typed; defaults, trimming and checks are left to _checked_administrador. The
// values are given by position, so their order has to follow that of the members of Administrador.
Administrador administrador_do_formulario(const nlohmann::ordered_json& form) {
  return Administrador{form_text(form, "admin_name"), form_text(form, "admin_cpf"),
                       form_text(form, "admin_password"), form_text(form, "admin_password_confirm")};
}

// Creates the three tables that exist once per client, named from the client's base, on the
// caller's cursor and without committing. They hold no foreign keys, so they do not depend on the
// core tables.
void _ensure_client_core_tables(db::Cursor& cur, std::string_view base) {
  // An empty base stands for "admin", and leading underscores are removed next, so "_abc" and
  // "abc" lead to the same tables. This is a view into the caller's text, not a copy.
  std::string_view rest = base.empty() ? std::string_view("admin") : base;
  while (!rest.empty() && rest.front() == '_') rest.remove_prefix(1);
  // Table names cannot be sent as parameters, so the suffix ends up in the SQL text itself and has
  // to go through safe_base_suffix before it is joined in.
  const std::string suffix = db::safe_base_suffix(rest);
  const std::string embed = "public." + db::client_table("powerbi_embed", suffix);
  const std::string cache = "public." + db::client_table("powerbi_cache", suffix);
  const std::string integrador = "public." + db::client_table("rl_integrador", suffix);
  // The text columns that are NOT NULL default to '', so a row can be saved before its report is
  // configured; active defaults to 0, so such a row starts out inactive.
  cur.execute("CREATE TABLE IF NOT EXISTS " + embed +
              " ("
              " id_embed SERIAL PRIMARY KEY,"
              " locatario_id TEXT NOT NULL DEFAULT '',"
              " client_id TEXT NOT NULL DEFAULT '',"
              " client_secret TEXT NOT NULL DEFAULT '',"
              " group_id TEXT NOT NULL DEFAULT '',"
              " active_report INTEGER NOT NULL DEFAULT 1,"
              " active INTEGER NOT NULL DEFAULT 0,"
              " report_id TEXT NOT NULL DEFAULT '',"
              " dataset_id TEXT,"
              " name TEXT NOT NULL DEFAULT '',"
              " page TEXT NOT NULL DEFAULT '',"
              " config TEXT NOT NULL DEFAULT '',"
              " token TEXT,"
              " token_id TEXT,"
              " expiration TIMESTAMPTZ)");
  // With scope_hash as primary key there is at most one cached token per hash, and a row cannot be
  // stored without its token and expiration.
  cur.execute("CREATE TABLE IF NOT EXISTS " + cache +
              " ("
              " scope_hash TEXT PRIMARY KEY,"
              " token TEXT NOT NULL,"
              " token_id TEXT,"
              " expiration TIMESTAMPTZ NOT NULL,"
              " report_ids JSONB NOT NULL DEFAULT '[]'::JSONB,"
              " updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP)");
  // Host, port and credentials may be null, which lets the row inserted below exist before a
  // connection has been configured.
  cur.execute("CREATE TABLE IF NOT EXISTS " + integrador +
              " ("
              " id_sistema BIGSERIAL PRIMARY KEY,"
              " descricao TEXT NOT NULL UNIQUE,"
              " host TEXT,"
              " port INTEGER,"
              " sslmode TEXT,"
              " dbname TEXT,"
              " username TEXT,"
              " password TEXT,"
              " active BOOLEAN NOT NULL DEFAULT FALSE,"
              " dt_ativacao DATE,"
              " access_token TEXT,"
              " scope TEXT,"
              " token_type TEXT,"
              " expires_in BIGINT,"
              " dt_token TIMESTAMPTZ)");
  // Adds the 'e-SUS APS' row, inactive, when no row has that description. On a later run the
  // SELECT yields nothing, so connection data entered meanwhile is kept.
  cur.execute("INSERT INTO " + integrador +
              " (descricao, active, dt_ativacao, expires_in, dt_token)"
              " SELECT 'e-SUS APS', FALSE, CURRENT_DATE, 0, NOW()"
              " WHERE NOT EXISTS (SELECT 1 FROM " +
              integrador + " WHERE descricao = 'e-SUS APS')");
}

// These tables refer to clients by the text of their base, not through a foreign key, so they can
// be created without the core tables.
void _ensure_quorvel_tables(db::Cursor& cur) { run_all(cur, quorvel_ddl()); }

// information_schema.tables also lists views, and it leaves out tables on which the connected role
// has no privilege, so a name absent from the set may still exist in the database.
std::set<std::string> _table_names(db::Cursor& cur) {
  std::set<std::string> names;
  cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'");
  for (const auto& row : cur.fetchall()) names.insert(row["table_name"].get<std::string>());
  return names;
}

// The connection lives within this call: it is closed on success and on failure alike, and the
// first error is the one the caller receives.
void _install_schema(const db::Keywords& connection_kwargs, const Administrador& admin) {
  // The administrator checks come before anything is sent to the server.
  const Administrador checked = _checked_administrador(admin);
  // Works on a copy, so the caller's keywords do not change. The two emplace calls fill in a
  // time-out and an encoding where none was given; values from _connection_kwargs, which sets
  // both, stay in force.
  db::Keywords kwargs = connection_kwargs;
  kwargs.emplace("connect_timeout", "5");
  kwargs.emplace("client_encoding", "UTF8");
  // Opened before the try block: if this throws there is no connection to roll back or close.
  auto conn = db::Connection::open(kwargs);
  try {
    // Declared inside the try block so that the cursor is destroyed before the connection is
    // closed, on the normal path and on the error path.
    db::Cursor cur(*conn);
    detail::_ensure_core_schema(cur, checked);
    // The same base that seed_rows gives to client 1, so the administrative client has its own set
    // of tables.
    _ensure_client_core_tables(cur, "admin");
    _ensure_quorvel_tables(cur);
    // PostgreSQL runs DDL inside transactions, so tables and rows become visible to other sessions
    // together at this point; committing earlier could leave a half-built schema behind.
    conn->commit();
  } catch (...) {
    // The rollback has its own try because an exception from it would replace the original error
    // and skip the close below.
    try {
      conn->rollback();
    } catch (...) {
      // A failing rollback of a transaction that already failed adds nothing: the first error is raised below.
    }
    conn->close();
    // The inner handler has finished by now, so this rethrows the installation error and not one
    // raised by the rollback.
    throw;
  }
  conn->close();
}

// Takes the administrator from the raw form and leaves the rest to the other overload; connection
// data in the form is not read here, it must already be in the keywords.
void _install_schema(const db::Keywords& connection_kwargs, const nlohmann::ordered_json& form) {
  _install_schema(connection_kwargs, administrador_do_formulario(form));
}

}  // namespace quorvel::setup
