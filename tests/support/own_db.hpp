// The own database for tests: a TempDatabase that this process's database
// configuration points at, so that db::connect, the pool, cursor and every
// module reach it as in an installation.
//
// The configuration file lives in one temporary folder per process; both
// QUORVEL_V2_DB_CONFIG and QUORVEL_SV_DB_CONFIG name it from the first
// OwnDatabase on, and so do the process's paths, even when something read
// them before. Each OwnDatabase rewrites the file for its own database
// and closes the idle pool at its start and end, so no pooled connection
// outlives the database it was opened for; there too the process forgets its
// schema version and the tables its owners prepare once per process, so a
// test never finds them "prepared" in a database created after them. At its
// end the file is put back as it was before it (removed when there was
// none), so what runs next never reaches the database it dropped.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

class OwnDatabase {
public:
  explicit OwnDatabase(const std::string& prefix = "qown");
  ~OwnDatabase();
  OwnDatabase(const OwnDatabase&) = delete;
  OwnDatabase& operator=(const OwnDatabase&) = delete;

  const TempDatabase& database() const { return db_; }
  const std::string& name() const { return db_.name(); }
  // Runs SQL on the database in autocommit (outside the pool).
  void exec(const std::string& sql) const { db_.exec(sql); }
  // Creates the version table as the migrations do and records `version`
  // (the build's CURRENT_SCHEMA_VERSION by default); forgets an earlier check.
  void set_schema_version(int version = db::CURRENT_SCHEMA_VERSION) const;

  // The configuration file shared by every OwnDatabase of this process.
  static std::filesystem::path config_path();

private:
  TempDatabase db_;
  std::optional<std::string> previous_config_;  // the file as it was before (none: there was none)
};

// Set by a program whose background passes write into the own database (a
// benchmark's, whose passes end with it): `end` runs first as each
// OwnDatabase goes, before its configuration file and the database itself,
// so that no pass writes into them once they are gone.
void end_passes_as_own_database_goes(void (*end)());

// Records the text of every statement any own-database connection sends
// (BEGIN, COMMIT, ROLLBACK, savepoints and DISCARD ALL included) while it lives.
class StatementLog {
public:
  StatementLog();
  ~StatementLog();
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // The statements recorded so far, and forget them.
  std::vector<std::string> take();
  size_t size();

private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace quorvel::testing
