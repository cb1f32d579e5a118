// Helpers for tests that talk to the throwaway PostgreSQL server started by
// scripts/test. The server's URI comes in QUORVEL_TEST_PG_URI; every test
// that needs a database creates its own and drops it at the end.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/cleanups.hpp"

namespace quorvel::testing {

// The server URI (maintenance database "postgres"). Fails the calling test
// with a clear message when the variable is missing.
std::string pg_uri();

// Connection keywords of the test server parsed from the URI (host, port, user, ...).
std::map<std::string, std::string> pg_params();

// What a client program (psql) started against the test server needs in its
// environment to log in as the URI does: the URI's password, when it carries
// one, as PGPASSWORD (an empty map otherwise). The password goes only through
// the environment: no command line (which `ps` shows) and no URI given out
// (TempDatabase::uri) carries it.
std::map<std::string, std::string> pg_client_env();

// Runs one statement on the maintenance database (or `dbname`) in autocommit;
// throws std::runtime_error with the server message on failure.
void pg_exec(const std::string& sql, const std::string& dbname = "postgres");

// The names of what this process makes from now on (databases, folders) are
// "<prefix>_<marker><pid>_<n>_<r>": with a marker of letters, a look for one
// process's own ("_<marker><pid>_" before two numbers) finds them and never
// another process's, whose names carry only digits there (a test's random
// <r> or count <n> may equal any pid). Benchmarks mark theirs
// (bench_support::guarded_main); set it before anything is named.
void mark_names(const std::string& marker);
// A fresh name of that form, for a database or a folder of this process.
std::string unique_name(const std::string& prefix);

// A database of its own for one test (or fixture), dropped on destruction
// (or by a benchmark's stop on a signal; see support/cleanups.hpp).
class TempDatabase {
public:
  explicit TempDatabase(const std::string& prefix = "qt");
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Without the server's password: a program given it logs in with
  // pg_client_env() in its environment.
  std::string uri() const;
  void exec(const std::string& sql) const { pg_exec(sql, name_); }

  // Writes a database configuration file (variaveis.json) that points at
  // this database, owner-only, and returns its path.
  std::filesystem::path write_config(const std::filesystem::path& dir) const;

private:
  Making making_;  // from the creation to the drop's registration
  std::string name_;
  Cleanup drop_;
};

// A fresh temporary folder removed on destruction (or by a benchmark's stop
// on a signal).
class TempDir {
public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
  Cleanup remove_;
};

// Sets an environment variable for the life of the object and restores the
// previous value (or its absence) afterwards.
class ScopedEnv {
public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace quorvel::testing
