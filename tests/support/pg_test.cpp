/*
 * Gives tests their PostgreSQL connection settings, uniquely named databases and folders, and
 * environment variables that are put back afterwards. The settings come from one URI in the
 * environment; each SQL call parses it again, replaces the database name and uses a connection of
 * its own. Databases and folders are created in the constructors, which also register the matching
 * removal.
 */
#include "support/pg_test.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>

namespace quorvel::testing {

std::string pg_uri() {
  const char* v = std::getenv("QUORVEL_TEST_PG_URI");
  if (!v || !*v) {
    throw std::runtime_error("QUORVEL_TEST_PG_URI is not set: run the tests through scripts/test");
  }
  return v;
}

std::map<std::string, std::string> pg_params() {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(pg_uri().c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "invalid URI";
    PQfreemem(err);
    throw std::runtime_error(msg);
  }
  std::map<std::string, std::string> out;
  // The parser lists every option libpq knows, mostly without a value. Keeping only non-empty ones
  // lets callers use count to ask whether the URI set something.
  for (auto* o = opts; o->keyword; ++o) {
    if (o->val && *o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

std::map<std::string, std::string> pg_client_env() {
  auto params = pg_params();
  if (!params.count("password")) return {};
  return {{"PGPASSWORD", params["password"]}};
}

namespace {

PGconn* open_db(const std::string& dbname) {
  auto params = pg_params();
  params["dbname"] = dbname;
  std::vector<const char*> keys, vals;
  for (auto& [k, v] : params) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  // libpq reads both arrays in step up to a null keyword. The pointers lead into params, which
  // must stay alive until the connect call returns.
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* c = PQconnectdbParams(keys.data(), vals.data(), 0);
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("test database connection failed: " + msg);
  }
  return c;
}

std::string& name_marker() {
  static std::string marker;
  return marker;
}

std::string unique_suffix() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates parallel runs and the counter separates names within one process; the
  // random part helps when a process id comes round again.
  return name_marker() + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rd() % 100000);
}

}  // namespace

void mark_names(const std::string& marker) { name_marker() = marker; }

std::string unique_name(const std::string& prefix) { return prefix + "_" + unique_suffix(); }

// Several statements sent without BEGIN form one implicit transaction, so CREATE DATABASE and DROP
// DATABASE, which PostgreSQL refuses inside one, must be sent alone. The message is copied before
// the result that owns it is cleared.
void pg_exec(const std::string& sql, const std::string& dbname) {
  PGconn* c = open_db(dbname);
  PGresult* r = PQexec(c, sql.c_str());
  auto st = PQresultStatus(r);
  std::string msg = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error(msg);
  }
}

namespace {

std::string created_database(const std::string& name) {
  pg_exec("CREATE DATABASE \"" + name + "\"");
  return name;
}

void drop_database(const std::string& name) {
  // Kept for a look afterwards (psql on a benchmark's loaded municipality).
  if (const char* keep = std::getenv("QUORVEL_TEST_KEEP_DATABASES"); keep && *keep && std::string(keep) != "0") return;
  // FORCE ends sessions still connected to the database, which would otherwise make the drop fail.
  pg_exec("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
}

std::filesystem::path fresh_folder() {
  auto base = std::filesystem::temp_directory_path() / ("quorvel-t-" + unique_suffix());
  std::filesystem::create_directories(base);
  return std::filesystem::canonical(base);
}

}  // namespace

TempDatabase::TempDatabase(const std::string& prefix)
    : name_(created_database(unique_name(prefix))), drop_([name = name_] { drop_database(name); }) {
  making_.done();
}

// The password is left out of the URI; pg_client_env supplies it to client programs as PGPASSWORD.
std::string TempDatabase::uri() const {
  auto p = pg_params();
  std::string u = "postgresql://" + p["user"] + "@" + p["host"];
  if (p.count("port")) u += ":" + p["port"];
  return u + "/" + name_;
}

std::filesystem::path TempDatabase::write_config(const std::filesystem::path& dir) const {
  auto p = pg_params();
  std::filesystem::create_directories(dir);
  auto path = dir / "variaveis.json";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << "{\n  \"dbcheck\": \"postgres\",\n  \"dbname\": \"" << name_ << "\",\n  \"dbuser\": \""
    << p["user"] << "\",\n  \"dbpass\": \"" << (p.count("password") ? p["password"] : "")
    << "\",\n  \"dbhost\": \"" << p["host"] << "\",\n  \"dbport\": \"" << (p.count("port") ? p["port"] : "5432")
    << "\",\n  \"sslmode\": \"disable\"\n}\n";
  f.close();
  ::chmod(path.c_str(), 0600);
  return path;
}

// A benchmark's stop on a signal removes the folder while the benchmark's
// own threads may still be writing into it (and making its sub-folders
// again): the removal is tried again until the folder is gone (at most for a
// second), and once more as the stop's last step.
TempDir::TempDir()
    : path_(fresh_folder()),
      remove_(
          [path = path_] {
            for (int attempt = 0; attempt < 100; ++attempt) {
              std::error_code ec;
              std::filesystem::remove_all(path, ec);
              // exists overwrites ec, so an error from remove_all does not end the loop by itself:
              // only a folder that is really gone does.
              if (!std::filesystem::exists(path, ec) && !ec) return;
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
          },
          true) {}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The old value is copied because setenv may invalidate the pointer from getenv. had_ keeps a
  // variable that was set but empty apart from one that was not set.
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

// Guards on the same variable must end in reverse order of creation, or an older value is put back
// too early.
ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace quorvel::testing
