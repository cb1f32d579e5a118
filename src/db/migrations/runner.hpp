// Schema migrations of the system's own database.
//
// There is no chain of numbered scripts: a run re-applies every preparation
// set (each owner's idempotent DDL, the per-client tables of every client and
// the inline sets kept here) and then records the build's schema version in
// public.quorvel_schema_migrations. A run holds the session advisory lock
// (MIGRATION_LOCK_NAMESPACE, MIGRATION_LOCK_ID) on a connection of its own for
// its whole length; client provisioning only tries the same lock.
//
// Every change to what a run prepares (a table, a column, an index, a
// constraint) raises db::CURRENT_SCHEMA_VERSION in the same change: a
// database recorded at the previous version is then refused by the schema
// gate until a run has brought it up to date, instead of serving without the
// new structure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/migrations/skipped_clients.hpp"

namespace quorvel::db {

inline constexpr int MIGRATION_LOCK_NAMESPACE = 47427;
inline constexpr int MIGRATION_LOCK_ID = 6100;

inline constexpr const char* PROVISIONAMENTO_OCUPADO =
    "Outra atualizacao de estrutura esta em andamento. Aguarde e tente cadastrar o cliente novamente.";

// What a run prepares, by owner. The runner knows no owner: the composition
// of the system installs the plan once at start-up (set_schema_plan), before
// any run or client provisioning.
struct SchemaPlan {
  // Every owner's shared tables, in their fixed order (owners that prepare
  // their tables once per process are reset first, so a run repairs them).
  std::function<void()> shared;
  // The per-client tables of one client record ({id_cliente, base, nome,
  // alias}) under its suffix; `admin` marks the administrative client, which
  // gets only the core tables. Runs inside a migration scope.
  std::function<void(const nlohmann::ordered_json& client, const std::string& suffix, bool admin)> client;
  // Statements that run after the inline sets (may be empty).
  std::function<void()> closing;
};

// Installs the plan every later run and provisioning follows. A run without
// an installed plan raises std::logic_error.
void set_schema_plan(SchemaPlan plan);

// The refusal of a wait for the migration lock that reached its caller's
// deadline (a db::WaitBound on its thread) while another run held the lock.
inline constexpr const char* MIGRACAO_OCUPADA =
    "Outra atualizacao de estrutura deste banco esta em andamento. Aguarde o fim dela e tente novamente.";

// The line said while a run waits for the migration lock another holds.
inline constexpr const char* MIGRACAO_AGUARDANDO = "Aguardando a migracao de outra instalacao deste banco";

// How a run waits for the migration lock while another session holds it: a
// try every LOCK_TRY_PAUSE (each try within LOCK_TRY_BOUND), so that the wait
// holds no statement on the server and ends at once when asked. Outside
// every bound it waits as long as the other run takes; on a thread with a
// deadline it gives up there (common::UserError MIGRACAO_OCUPADA).
inline constexpr std::chrono::milliseconds LOCK_TRY_PAUSE{250};
inline constexpr std::chrono::seconds LOCK_TRY_BOUND{10};
// The wait is said once it has lasted LOCK_WAIT_TOLD_AFTER, and again every
// LOCK_WAIT_TOLD_EVERY.
inline constexpr std::chrono::seconds LOCK_WAIT_TOLD_AFTER{2};
inline constexpr std::chrono::seconds LOCK_WAIT_TOLD_EVERY{30};

struct LockWait {
  // Asked between tries: true ends the wait (MigrationStopped).
  std::function<bool()> stopping;
  // Takes the wait's line; empty: the line is the migration log's warning.
  std::function<void(const std::string&)> tell;
  // Called once the lock is held (before any statement of the run).
  std::function<void()> acquired;
};

// A wait for the migration lock its `stopping` ended: nothing was changed.
class MigrationStopped : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The wait of a command-line program (`--migrate-only`, the core installer):
// while it waits, SIGINT and SIGTERM end the wait (the program then says so
// and ends); once the lock is held they end the process as they did before.
// The wait's line goes to standard error.
LockWait signal_stopped_lock_wait();

// The migration lock held on a connection of its own (autocommit, no lock
// timeout) for the object's life, taken as `wait` says.
class MigrationLock {
public:
  explicit MigrationLock(const LockWait& wait = {});
  ~MigrationLock();  // release()
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;
  db::Connection& connection() { return *conn_; }
  // Unlocks and closes the connection, ignoring every error of either.
  void release();

private:
  std::unique_ptr<db::Connection> conn_;
  bool acquired_ = false;
};

// Runs the migrations and returns {"changed", "reconciled", "version",
// "app_version"}. Waits for the migration lock as `wait` says. Errors reach
// the caller unchanged after the lock is released and its connection closed.
nlohmann::ordered_json run_schema_migrations(const LockWait& wait = {});

// Prepares one newly registered client outside a migration run: refuses at
// once while a migration or another provisioning holds the lock, and refuses
// a base whose tables would be those of another client. Returns the suffix.
std::string provision_client_schema(const nlohmann::ordered_json& client);

// The client suffix of a record: its base trimmed, leading underscores
// removed, reduced by db::safe_base_suffix ("Base vazia." when nothing is left).
std::string client_suffix(const nlohmann::ordered_json& client);
// The key under which two suffixes name the same tables (case folded and cut
// as PostgreSQL cuts the longest per-client table name).
std::string suffix_key(const std::string& suffix);

namespace detail {

// "<host name>:<process id>", written to applied_by.
std::string _migration_owner();
// Creates the version table on `conn` and commits.
void _bootstrap_migration_table(db::Connection& conn);
// Every owner's shared tables in their fixed order, then the per-client tables
// of every client with a non-blank base (in ascending order of base).
void _prepare_shared_schema();
// The per-client tables of one client record ({id_cliente, base, nome,
// alias}); returns the client suffix. Runs inside a migration scope.
std::string _prepare_client_schema(const nlohmann::ordered_json& client);
// Inline sets, in the order the runner calls them.
void _prepare_orvalis_schema();
void _prepare_vacinacao_schema();
void _prepare_pse_schema();
void _prepare_agenda_schema();
void _prepare_publico_schema();
void _prepare_esus_conexao_schema();
void _prepare_publico_sessao_schema();
void _prepare_equipes_perfil_schema();

}  // namespace detail

}  // namespace quorvel::db
