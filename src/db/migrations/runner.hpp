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

#include <functional>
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

// Runs the migrations and returns {"changed", "reconciled", "version",
// "app_version"}. Waits without limit for the migration lock. Errors reach
// the caller unchanged after the lock is released and its connection closed.
nlohmann::ordered_json run_schema_migrations();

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

// `--migrate-only`: runs the migrations, prints the record as one JSON line
// and returns 0; on failure writes the error to standard error and returns 1.
int migrate_only_main();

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
