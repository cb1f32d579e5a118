// The schema version gate: routines that need the own database's tables
// refuse to run on a schema older than the build's, and DDL runs only inside
// a schema migration scope.
#pragma once

namespace quorvel::db {

// The version of the own database's structure this build needs. Every
// schema change (a table, a column, an index, a constraint) raises it by one
// in the same change: the gate only sees the number, so a database left by
// the previous build would otherwise pass it without the new structure and
// fail later, statement by statement.
inline constexpr int CURRENT_SCHEMA_VERSION = 44;

// True on a thread inside a SchemaMigrationScope (the flag follows work
// handed to worker threads).
bool schema_changes_allowed();
// Forgets that the installed version was found current.
void reset_schema_version_cache();
// Checks once per process (until a reset) that public.quorvel_schema_migrations
// records CURRENT_SCHEMA_VERSION or later; skipped inside a migration scope.
// Throws common::UserError (a std::runtime_error) with the Portuguese refusal.
void require_current_schema();

// Allows schema changes on this thread for its lifetime.
class SchemaMigrationScope {
public:
  SchemaMigrationScope();
  ~SchemaMigrationScope();
  SchemaMigrationScope(const SchemaMigrationScope&) = delete;
  SchemaMigrationScope& operator=(const SchemaMigrationScope&) = delete;

private:
  bool previous_;
};

}  // namespace quorvel::db
