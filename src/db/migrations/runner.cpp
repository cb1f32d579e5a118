// The migration run, client provisioning and the inline schema sets. A
// change to any statement a run sends that alters the structure (a table, a
// column, an index, a constraint) raises db::CURRENT_SCHEMA_VERSION with it.
#include "db/migrations/runner.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <signal.h>
#include <thread>
#include <charconv>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/user_error.hpp"
#include "config/version.hpp"
#include "db/ddl.hpp"
#include "db/held_lock.hpp"
#include "db/wait_bound.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"

namespace quorvel::db {

using nlohmann::ordered_json;

namespace {

// The longest per-client table prefix: two suffixes that give the same name
// under it give the same name under every shorter prefix too.
constexpr std::string_view kLongestClientPrefix = "tb_dados_vinculo_acomp_talvane";

std::string as_text(const ordered_json& record, const char* key) {
  if (!record.is_object()) return "";
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string trimmed_base(const ordered_json& client) {
  const std::string base = ascii::trim(as_text(client, "base"));
  std::string_view out(base);
  while (!out.empty() && out.front() == '_') out.remove_prefix(1);
  return std::string(out);
}

// id_cliente as an integer: 0 when missing or empty; text must hold a whole number.
long long client_id(const ordered_json& client) {
  if (!client.is_object()) return 0;
  const auto it = client.find("id_cliente");
  if (it == client.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  const std::string trimmed = ascii::trim(text);
  std::string_view s(trimmed);
  if (s.empty()) return 0;
  if (s.front() == '+') s.remove_prefix(1);
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    throw common::InvalidValue("Identificador de cliente invalido: " + text);
  }
  return value;
}

bool is_admin_client(const ordered_json& client, const std::string& base) {
  if (ascii::lower(base) == "admin") return true;
  return client_id(client) == 1;
}

// "Cliente 7 (Exemplo)" for messages an operator acts on.
std::string describe(const ordered_json& client) {
  std::string id = as_text(client, "id_cliente");
  std::string nome = as_text(client, "nome");
  if (nome.empty()) nome = as_text(client, "alias");
  if (nome.empty()) nome = as_text(client, "base");
  return "Cliente " + (id.empty() ? std::string("?") : id) + " (" + nome + ")";
}

// Statements each committed on their own.
void run_each(const std::vector<std::string>& statements) {
  for (const auto& sql : statements) db::execute(sql);
}

std::mutex g_plan_mutex;
SchemaPlan g_plan;

SchemaPlan installed_plan() {
  std::lock_guard lock(g_plan_mutex);
  if (!g_plan.shared || !g_plan.client) {
    throw std::logic_error("Nenhum plano de estrutura instalado: a composicao do sistema instala o plano na partida.");
  }
  return g_plan;
}

const char* MIGRATION_LOCK_WORDS = "a trava de estrutura do banco";

db::LockKey migration_lock_key() { return db::LockKey::pair(MIGRATION_LOCK_NAMESPACE, MIGRATION_LOCK_ID); }

// Releases the advisory lock (when taken) and closes the lock connection,
// ignoring every error of either.
void release_lock(std::unique_ptr<db::Connection>& conn, bool acquired) {
  if (!conn) return;
  if (acquired) {
    try {
      db::Cursor cur(*conn);
      cur.execute("SELECT pg_advisory_unlock($1, $2)", {MIGRATION_LOCK_NAMESPACE, MIGRATION_LOCK_ID});
    } catch (...) {
      // The server drops a session lock with its connection, closed next.
    }
  }
  try {
    conn->close();
  } catch (...) {
    // A failing close of the lock connection leaves nothing to undo.
  }
  conn.reset();
}

int installed_version(db::Connection& conn) {
  db::Cursor cur(conn);
  cur.execute("SELECT COALESCE(MAX(version), 0) AS version FROM public.quorvel_schema_migrations");
  const auto row = cur.fetchone();
  if (!row || !row->contains("version") || (*row)["version"].is_null()) return 0;
  const auto& v = (*row)["version"];
  if (v.is_number()) return v.get<int>();
  const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  return text.empty() ? 0 : std::stoi(text);
}

ordered_json result_record(bool changed, bool reconciled, int version) {
  ordered_json out = ordered_json::object();
  out["changed"] = changed;
  out["reconciled"] = reconciled;
  out["version"] = version;
  out["app_version"] = std::string(config::APP_VERSION);
  return out;
}

// Bases of other clients that would share this client's tables.
void refuse_conflicting_base(const ordered_json& client, const std::string& suffix) {
  const std::string key = suffix_key(suffix);
  const std::string own_base = as_text(client, "base");
  const long long own_id = client_id(client);
  const auto rows = db::fetch_all(
      "SELECT id_cliente, base FROM public.cd_clientes WHERE COALESCE(NULLIF(TRIM(base), ''), '') <> ''");
  for (const auto& row : rows) {
    const std::string base = as_text(row, "base");
    if (base == own_base) continue;
    if (own_id != 0 && client_id(row) == own_id) continue;
    std::string other;
    try {
      other = client_suffix(row);
    } catch (const std::invalid_argument&) {
      continue;  // a base without usable characters names no tables
    }
    if (suffix_key(other) == key) throw common::UserError(BASE_CONFLITANTE);
  }
}

}  // namespace

std::string client_suffix(const ordered_json& client) { return db::safe_base_suffix(trimmed_base(client)); }

std::string suffix_key(const std::string& suffix) { return db::client_table_name(kLongestClientPrefix, suffix); }

std::string detail::_migration_owner() {
  char host[256] = {0};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(static_cast<long long>(getpid()));
}

void detail::_bootstrap_migration_table(db::Connection& conn) {
  db::Cursor cur(conn);
  cur.execute(
      "CREATE TABLE IF NOT EXISTS public.quorvel_schema_migrations ("
      " version INTEGER PRIMARY KEY,"
      " app_version TEXT NOT NULL,"
      " applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " applied_by TEXT NOT NULL)");
  conn.commit();
}

// --------------------------------------------------------------------- clients

std::string detail::_prepare_client_schema(const ordered_json& client) {
  const SchemaPlan plan = installed_plan();
  const std::string base = trimmed_base(client);
  const std::string suffix = db::safe_base_suffix(base);
  plan.client(client, suffix, is_admin_client(client, base));
  return suffix;
}

std::string provision_client_schema(const ordered_json& client) {
  client_suffix(client);  // an unusable base fails here, before anything else
  db::require_current_schema();

  auto conn = db::connect();
  conn->set_autocommit(true);
  bool acquired = false;
  try {
    {
      db::Cursor cur(*conn);
      cur.execute("SELECT pg_try_advisory_lock($1, $2) AS acquired", {MIGRATION_LOCK_NAMESPACE, MIGRATION_LOCK_ID});
      const auto row = cur.fetchone();
      acquired = row && row->contains("acquired") && (*row)["acquired"].is_boolean() && (*row)["acquired"].get<bool>();
    }
    if (!acquired) throw common::UserError(PROVISIONAMENTO_OCUPADO);
    db::exempt_from_idle_limits(*conn);
    std::string suffix;
    {
      db::SchemaMigrationScope scope;
      refuse_conflicting_base(client, client_suffix(client));
      suffix = detail::_prepare_client_schema(client);
    }
    db::ensure_session_holds(*conn, migration_lock_key(), MIGRATION_LOCK_WORDS);
    release_lock(conn, acquired);
    return suffix;
  } catch (...) {
    release_lock(conn, acquired);
    throw;
  }
}

// ---------------------------------------------------------------- shared tables

void detail::_prepare_shared_schema() {
  installed_plan().shared();

  const auto clients = db::fetch_all(
      "SELECT DISTINCT id_cliente, base, nome, alias\n"
      "FROM public.cd_clientes\n"
      "WHERE COALESCE(NULLIF(TRIM(base), ''), '') <> ''\n"
      "ORDER BY base");

  // Two clients whose bases reduce to the same tables would share them: the
  // tables stay with the client registered first (lowest id), the later one
  // is skipped and recorded, and every other client is prepared. An unusable
  // base still stops the run when its turn comes.
  struct Entry {
    const ordered_json* client;
    long long id;
    std::string suffix;
    std::string key;
    std::string unusable;  // the refusal of an unusable base
  };
  std::vector<Entry> entries;
  std::map<std::string, const Entry*> owners;  // suffix key -> client that keeps the tables
  for (const auto& client : clients) {
    if (trimmed_base(client).empty()) continue;
    Entry e{&client, client_id(client), "", "", ""};
    try {
      e.suffix = client_suffix(client);
      e.key = suffix_key(e.suffix);
    } catch (const std::invalid_argument& err) {
      e.unusable = err.what();
    }
    entries.push_back(std::move(e));
  }
  for (const auto& e : entries) {
    if (!e.unusable.empty()) continue;
    auto [it, fresh] = owners.try_emplace(e.key, &e);
    if (!fresh && e.id < it->second->id) it->second = &e;
  }
  const auto kept = [&](const Entry& e) { return owners.at(e.key) == &e; };

  std::vector<SkippedClient> skipped;
  for (const auto& e : entries) {
    if (!e.unusable.empty() || kept(e)) continue;
    const Entry& owner = *owners.at(e.key);
    const std::string message = std::string(BASE_CONFLITANTE) + " " + describe(*e.client) + " e " +
                                describe(*owner.client);
    spdlog::warn("migracao: {} O cliente fica sem tabelas proprias ate que sua base seja alterada.", message);
    skipped.push_back({e.id, as_text(*e.client, "base"), e.suffix, owner.id, owner.suffix, message});
  }
  // Recorded before any client is prepared, so a run that stops at a later
  // client still reports this run's collisions.
  record_skipped_clients(skipped);

  for (const auto& e : entries) {
    if (!e.unusable.empty()) throw common::UserError(e.unusable + " " + describe(*e.client));
    if (kept(e)) detail::_prepare_client_schema(*e.client);
  }
}

// ----------------------------------------------------------------- inline sets

void detail::_prepare_orvalis_schema() {
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.orvalis_360_controle ("
      " id BIGSERIAL PRIMARY KEY,"
      " base TEXT NOT NULL,"
      " painel TEXT NOT NULL,"
      " report TEXT NOT NULL,"
      " quadrimestre TEXT NOT NULL,"
      " status TEXT NOT NULL DEFAULT 'pending',"
      " started_at TIMESTAMPTZ,"
      " finished_at TIMESTAMPTZ,"
      " last_success_at TIMESTAMPTZ,"
      " last_id BIGINT NOT NULL DEFAULT 0,"
      " state JSONB NOT NULL DEFAULT '{}'::JSONB,"
      " rows_processed BIGINT NOT NULL DEFAULT 0,"
      " message TEXT,"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " UNIQUE (base, painel, report, quadrimestre))",
      // the load that holds the report now (the key its driver sends with every page)
      "ALTER TABLE public.orvalis_360_controle ADD COLUMN IF NOT EXISTS carga_dona TEXT",
      // when its holder took it, the key that held it before, and the running loads its holder took it from
      "ALTER TABLE public.orvalis_360_controle ADD COLUMN IF NOT EXISTS carga_iniciada_em TIMESTAMPTZ",
      "ALTER TABLE public.orvalis_360_controle ADD COLUMN IF NOT EXISTS carga_anterior TEXT",
      "ALTER TABLE public.orvalis_360_controle ADD COLUMN IF NOT EXISTS substituidas TEXT[] NOT NULL DEFAULT '{}'",
      "CREATE INDEX IF NOT EXISTS idx_orvalis_360_controle_lookup"
      " ON public.orvalis_360_controle (base, painel, report, quadrimestre)",
      "CREATE INDEX IF NOT EXISTS idx_orvalis_360_controle_success"
      " ON public.orvalis_360_controle (base, painel, quadrimestre, last_success_at DESC)",
      "CREATE TABLE IF NOT EXISTS public.orvalis_360_geral_cache ("
      " id BIGSERIAL PRIMARY KEY,"
      " base TEXT NOT NULL,"
      " quadrimestre TEXT NOT NULL,"
      " payload JSONB NOT NULL DEFAULT '{}'::JSONB,"
      " assinatura JSONB NOT NULL DEFAULT '{}'::JSONB,"
      " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " UNIQUE (base, quadrimestre))",
      "CREATE INDEX IF NOT EXISTS idx_orvalis_360_geral_cache_lookup"
      " ON public.orvalis_360_geral_cache (base, quadrimestre)",
      // Funding modality entered by hand for a team whose PEC name does not tell it.
      "CREATE TABLE IF NOT EXISTS public.orvalis_360_equipe_enquadramento ("
      " id BIGSERIAL PRIMARY KEY,"
      " base TEXT NOT NULL,"
      " nu_ine TEXT NOT NULL,"
      " grupo TEXT NOT NULL DEFAULT '',"
      " profile_key TEXT NOT NULL,"
      " no_equipe TEXT NOT NULL DEFAULT '',"
      " definido_por TEXT NOT NULL DEFAULT '',"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " UNIQUE (base, nu_ine))",
      "CREATE INDEX IF NOT EXISTS idx_orvalis_360_equipe_enq_base"
      " ON public.orvalis_360_equipe_enquadramento (base)",
      // Reference values that depart from the ordinance (a missing row means the official value).
      "CREATE TABLE IF NOT EXISTS public.orvalis_360_valor_referencia ("
      " id BIGSERIAL PRIMARY KEY,"
      " base TEXT NOT NULL,"
      " profile_key TEXT NOT NULL,"
      " conceito TEXT NOT NULL,"
      " valor NUMERIC(12, 2) NOT NULL,"
      " definido_por TEXT NOT NULL DEFAULT '',"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " UNIQUE (base, profile_key, conceito))",
      "CREATE INDEX IF NOT EXISTS idx_orvalis_360_valor_ref_base"
      " ON public.orvalis_360_valor_referencia (base)",
      // Team suspensions per competence month; the percentage is kept with the row.
      "CREATE TABLE IF NOT EXISTS public.orvalis_360_suspensao ("
      " id BIGSERIAL PRIMARY KEY,"
      " base TEXT NOT NULL,"
      " nu_ine TEXT NOT NULL,"
      " competencia TEXT NOT NULL,"
      " codigo TEXT NOT NULL,"
      " percentual NUMERIC(5, 2) NOT NULL,"
      " definido_por TEXT NOT NULL DEFAULT '',"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " UNIQUE (base, nu_ine, competencia))",
      "CREATE INDEX IF NOT EXISTS idx_orvalis_360_suspensao_base ON public.orvalis_360_suspensao (base)",
  });
}

void detail::_prepare_vacinacao_schema() {
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.vacinacao_campanhas ("
      " id BIGSERIAL PRIMARY KEY,"
      " base TEXT NOT NULL,"
      " nome TEXT NOT NULL,"
      " imunobiologico TEXT NOT NULL,"
      " dose TEXT NOT NULL DEFAULT '',"
      " sexo TEXT NOT NULL DEFAULT '',"
      " idade_min INTEGER,"
      " idade_max INTEGER,"
      " condicao TEXT NOT NULL DEFAULT 'nenhuma',"
      " condicao_ciap TEXT NOT NULL DEFAULT '',"
      " condicao_cid TEXT NOT NULL DEFAULT '',"
      " data_vacina_inicio DATE,"
      " data_vacina_fim DATE,"
      " data_referencia DATE,"
      " ativo BOOLEAN NOT NULL DEFAULT TRUE,"
      " definido_por TEXT NOT NULL DEFAULT '',"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW())",
      "CREATE INDEX IF NOT EXISTS idx_vacinacao_campanhas_base ON public.vacinacao_campanhas (base)",
      "CREATE INDEX IF NOT EXISTS idx_vacinacao_campanhas_base_ativo ON public.vacinacao_campanhas (base, ativo)",
  });
}

void detail::_prepare_pse_schema() {
  run_each({
      "CREATE TABLE IF NOT EXISTS public.pse_escolas_pactuadas ("
      " id BIGSERIAL PRIMARY KEY,"
      " base TEXT NOT NULL,"
      " nu_inep TEXT NOT NULL,"
      " no_estabelecimento TEXT NOT NULL DEFAULT '',"
      " definido_por TEXT NOT NULL DEFAULT '',"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " UNIQUE (base, nu_inep))",
      "CREATE INDEX IF NOT EXISTS idx_pse_escolas_base ON public.pse_escolas_pactuadas (base)",
  });
}

void detail::_prepare_publico_schema() {
  run_each({
      // Used proof-of-work challenges: only the drawn identifier and its validity.
      "CREATE TABLE IF NOT EXISTS public.publico_captcha_uso ("
      " id TEXT PRIMARY KEY,"
      " expira_em TIMESTAMPTZ NOT NULL)",
      "CREATE INDEX IF NOT EXISTS idx_publico_captcha_expira ON public.publico_captcha_uso (expira_em)",
      // Attempt counters; `chave` is an HMAC, never the address or CPF in clear.
      "CREATE TABLE IF NOT EXISTS public.publico_tentativa ("
      " tipo TEXT NOT NULL,"
      " chave TEXT NOT NULL,"
      " base TEXT NOT NULL,"
      " contagem INTEGER NOT NULL DEFAULT 0,"
      " janela_inicio TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " bloqueado_ate TIMESTAMPTZ,"
      " PRIMARY KEY (tipo, chave, base))",
  });
}

void detail::_prepare_esus_conexao_schema() {
  run_each({
      "CREATE TABLE IF NOT EXISTS public.esus_conexao_medicao ("
      " janela TIMESTAMPTZ NOT NULL,"
      " base TEXT NOT NULL,"
      " modulo TEXT NOT NULL,"
      " processo TEXT NOT NULL,"
      " emprestimos DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " reusos DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " aberturas DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " falhas_conexao DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " retentativas DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " recusas_pool DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " conectar_ms_soma DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " conectar_ms_max DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " espera_ms_soma DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " espera_ms_max DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " uso_ms_soma DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " uso_ms_max DOUBLE PRECISION NOT NULL DEFAULT 0,"
      " PRIMARY KEY (janela, base, modulo, processo))",
      "CREATE INDEX IF NOT EXISTS idx_esus_conexao_medicao_base ON public.esus_conexao_medicao (base, janela DESC)",
      // Places refused before any borrow, counted apart from recusas_pool.
      "ALTER TABLE public.esus_conexao_medicao ADD COLUMN IF NOT EXISTS recusas_fila DOUBLE PRECISION NOT NULL DEFAULT 0",
      "ALTER TABLE public.esus_conexao_medicao ADD COLUMN IF NOT EXISTS recusas_servidor DOUBLE PRECISION NOT NULL"
      " DEFAULT 0",
  });
}

void detail::_prepare_publico_sessao_schema() {
  run_each({
      // Public sessions: the token's hash only, never the token or the CPF.
      "CREATE TABLE IF NOT EXISTS public.publico_sessao ("
      " id_hash TEXT PRIMARY KEY,"
      " tipo TEXT NOT NULL,"
      " base TEXT NOT NULL,"
      " pessoa_ref TEXT NOT NULL,"
      " rotulo TEXT NOT NULL DEFAULT '',"
      " cpf_hash TEXT NOT NULL DEFAULT '',"
      " cpf_mascara TEXT NOT NULL DEFAULT '',"
      " criada_em TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " ultimo_uso_em TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " expira_em TIMESTAMPTZ NOT NULL,"
      " inativa_apos_s INTEGER NOT NULL DEFAULT 0,"
      " ip_hash TEXT NOT NULL DEFAULT '',"
      " agente_hash TEXT NOT NULL DEFAULT '',"
      " revogada_em TIMESTAMPTZ)",
      "CREATE INDEX IF NOT EXISTS idx_publico_sessao_expira ON public.publico_sessao (expira_em)",
      "CREATE INDEX IF NOT EXISTS idx_publico_sessao_pessoa ON public.publico_sessao (tipo, base, pessoa_ref)",
  });
}

void detail::_prepare_equipes_perfil_schema() {
  db::execute("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS equipes_perfil TEXT");
}

// --------------------------------------------------------------------- the run

void set_schema_plan(SchemaPlan plan) {
  std::lock_guard lock(g_plan_mutex);
  g_plan = std::move(plan);
}

namespace {

// Set by the signal handlers of signal_stopped_lock_wait while the wait runs.
volatile std::sig_atomic_t g_signal_stop = 0;

void stop_lock_wait(int) { g_signal_stop = 1; }

void default_signals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // One that came just before the handlers went is taken now, as it would have been.
  if (g_signal_stop) std::raise(SIGTERM);
}

std::string waited_line(std::chrono::seconds waited) {
  return std::string(MIGRACAO_AGUARDANDO) + " (a trava de estrutura (" + std::to_string(MIGRATION_LOCK_NAMESPACE) +
         ", " + std::to_string(MIGRATION_LOCK_ID) + ") esta com outra sessao ha " + std::to_string(waited.count()) +
         " s); a espera segue ate ela terminar.";
}

bool try_lock(db::Connection& conn) {
  db::WaitBound bound(LOCK_TRY_BOUND);
  db::Cursor cur(conn);
  cur.execute("SELECT pg_try_advisory_lock($1, $2) AS acquired", {MIGRATION_LOCK_NAMESPACE, MIGRATION_LOCK_ID});
  const auto row = cur.fetchone();
  return row && row->contains("acquired") && (*row)["acquired"].is_boolean() && (*row)["acquired"].get<bool>();
}

// Tries the lock until it is had; between tries asks the stop, the thread's
// deadline and whether the wait is due a line.
void wait_for_lock(db::Connection& conn, const LockWait& wait) {
  using Clock = std::chrono::steady_clock;
  const auto begun = Clock::now();
  auto next_line = begun + LOCK_WAIT_TOLD_AFTER;
  const auto stopped = [&] { return wait.stopping && wait.stopping(); };
  for (;;) {
    if (stopped()) {
      throw MigrationStopped(
          "A migracao foi interrompida pela parada enquanto aguardava a de outra instalacao; nada foi alterado.");
    }
    if (try_lock(conn)) return;
    const auto now = Clock::now();
    if (now >= next_line) {
      const std::string line = waited_line(std::chrono::duration_cast<std::chrono::seconds>(now - begun));
      if (wait.tell) wait.tell(line);
      else spdlog::warn("migracao: {}", line);
      next_line = now + LOCK_WAIT_TOLD_EVERY;
    }
    const auto pause_end = now + LOCK_TRY_PAUSE;
    if (const auto left = db::wait_left()) {
      if (*left <= LOCK_TRY_PAUSE) throw common::UserError(MIGRACAO_OCUPADA);
    }
    while (Clock::now() < pause_end && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace

LockWait signal_stopped_lock_wait() {
  g_signal_stop = 0;
  struct sigaction action {};
  action.sa_handler = stop_lock_wait;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  LockWait wait;
  wait.stopping = [] { return g_signal_stop != 0; };
  wait.tell = [](const std::string& line) { std::cerr << line << std::endl; };
  wait.acquired = default_signals;
  return wait;
}

MigrationLock::MigrationLock(const LockWait& wait) : conn_(db::detail::open_own({}, true)) {
  try {
    conn_->set_autocommit(true);
    wait_for_lock(*conn_, wait);
    acquired_ = true;
    // The lock's session sits idle while the run works on others: no idle
    // limit of the server may end it (and free the lock) meanwhile.
    db::exempt_from_idle_limits(*conn_);
    if (wait.acquired) wait.acquired();
  } catch (...) {
    release();
    throw;
  }
}

MigrationLock::~MigrationLock() { release(); }

void MigrationLock::release() {
  release_lock(conn_, acquired_);
  acquired_ = false;
}

nlohmann::ordered_json run_schema_migrations(const LockWait& wait) {
  const SchemaPlan plan = installed_plan();
  // Past the lock, no statement of the run has a limit of its own.
  MigrationLock lock(wait);
  db::Connection& conn = lock.connection();
  detail::_bootstrap_migration_table(conn);
  const int installed = installed_version(conn);
  if (installed > db::CURRENT_SCHEMA_VERSION) {
    db::reset_schema_version_cache();
    db::require_current_schema();
    lock.release();
    return result_record(false, false, installed);
  }
  const bool version_changed = installed < db::CURRENT_SCHEMA_VERSION;
  {
    db::SchemaMigrationScope scope;
    detail::_prepare_shared_schema();
    detail::_prepare_orvalis_schema();
    detail::_prepare_vacinacao_schema();
    detail::_prepare_pse_schema();
    detail::_prepare_agenda_schema();
    detail::_prepare_publico_schema();
    detail::_prepare_esus_conexao_schema();
    detail::_prepare_publico_sessao_schema();
    detail::_prepare_equipes_perfil_schema();
    if (plan.closing) plan.closing();
  }
  // Recorded only while the run still holds the lock: a run that lost it
  // may have met another's.
  db::ensure_session_holds(conn, migration_lock_key(), MIGRATION_LOCK_WORDS);
  {
    db::Cursor cur(conn);
    cur.execute(
        "INSERT INTO public.quorvel_schema_migrations(version, app_version, applied_by) "
        "VALUES ($1, $2, $3) "
        "ON CONFLICT (version) DO UPDATE SET app_version = EXCLUDED.app_version, "
        "applied_by = EXCLUDED.applied_by, applied_at = NOW()",
        {db::CURRENT_SCHEMA_VERSION, std::string(config::APP_VERSION), detail::_migration_owner()});
  }
  db::reset_schema_version_cache();
  db::require_current_schema();
  lock.release();
  return result_record(version_changed, true, db::CURRENT_SCHEMA_VERSION);
}

}  // namespace quorvel::db
