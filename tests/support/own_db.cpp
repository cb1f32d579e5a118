#include "support/own_db.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "auth/refusal_tally.hpp"
#include "config/paths.hpp"
#include "db/db.hpp"
#include "entry/schema_plan.hpp"
#include "support/cleanups.hpp"

namespace quorvel::testing {

namespace {

// Removed at the process's exit, or by a benchmark's stop on a signal: a
// stop that comes while it is being made waits until its removal is
// registered, and removes it again last, so the folder never outlives the
// stop.
struct ProcessFolder {
  std::filesystem::path dir;
  std::unique_ptr<Cleanup> removal;
};

std::filesystem::path process_folder() {
  static const ProcessFolder folder = [] {
    Making making;
    ProcessFolder f;
    f.dir = std::filesystem::temp_directory_path() / ("quorvel-owndb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(f.dir / "config");
    f.removal = std::make_unique<Cleanup>([dir = f.dir] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }, true);  // once more at the stop's end: the configuration may be written again meanwhile
    return f;
  }();
  // Never destroyed: an own database kept in a static (a benchmark's) ends
  // after the folder's removal at the exit, and still asks for the path.
  static const auto* const dir = new std::filesystem::path(folder.dir);
  return *dir;
}

// What the process learnt of the database it used (its schema version, the
// tables prepared once per process) says nothing of the next one.
void forget_database_checks() {
  db::reset_schema_version_cache();
  entry::forget_prepared_tables();
}

// The process's paths are worked out once, on first use: a test that read
// them before any own database (the trusted proxies of a client address
// are a setting, read through the database configuration) left them on the
// installation's file. The database configuration is this file from the
// first own database on, whatever was read before.
void point_paths_at_config() {
  const std::filesystem::path path = OwnDatabase::config_path();
  if (config::paths().db_config_path == path) return;
  config::Paths replaced = config::paths();
  replaced.db_config_path = path;
  config::override_paths(replaced);
}

std::optional<std::string> config_text() {
  std::ifstream in(OwnDatabase::config_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::atomic<void (*)()> g_end_passes{nullptr};

}  // namespace

void end_passes_as_own_database_goes(void (*end)()) { g_end_passes.store(end); }

std::filesystem::path OwnDatabase::config_path() { return process_folder() / "config" / "variaveis.json"; }

OwnDatabase::OwnDatabase(const std::string& prefix) : db_(prefix), previous_config_(config_text()) {
  db::fechar_pool();
  db_.write_config(config_path().parent_path());
  const std::string path = config_path().string();
  ::setenv("QUORVEL_V2_DB_CONFIG", path.c_str(), 1);
  ::setenv("QUORVEL_SV_DB_CONFIG", path.c_str(), 1);
  point_paths_at_config();
  forget_database_checks();
}

OwnDatabase::~OwnDatabase() {
  if (auto end = g_end_passes.load()) end();
  // What the refusal tally still holds goes into this database before it
  // is dropped, and its flusher writes nothing into it afterwards.
  auth::descarregar_e_parar_recusas();
  db::fechar_pool();
  forget_database_checks();
  // Put back only while the file still names this database (an own
  // database made after this one and still alive keeps its own).
  try {
    const auto now = config_text();
    if (!now || now->find("\"dbname\": \"" + name() + "\"") == std::string::npos) return;
    std::error_code ec;
    if (!previous_config_) {
      std::filesystem::remove(config_path(), ec);
      return;
    }
    std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << *previous_config_;
  } catch (const std::exception&) {
    // At the process's exit the folder may be gone already: nothing to put back.
  }
}

void OwnDatabase::set_schema_version(int version) const {
  exec(
      "CREATE TABLE IF NOT EXISTS public.quorvel_schema_migrations ("
      " version INTEGER PRIMARY KEY, app_version TEXT NOT NULL,"
      " applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), applied_by TEXT NOT NULL)");
  exec("INSERT INTO public.quorvel_schema_migrations (version, app_version, applied_by) VALUES (" +
       std::to_string(version) + ", 'test', 'own_db') ON CONFLICT (version) DO NOTHING");
  db::reset_schema_version_cache();
}

StatementLog::StatementLog() {
  db::set_statement_observer([this](const db::Connection&, std::string_view sql) {
    std::lock_guard<std::mutex> g(lock_);
    lines_.emplace_back(sql);
  });
}

StatementLog::~StatementLog() { db::set_statement_observer(nullptr); }

std::vector<std::string> StatementLog::take() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

size_t StatementLog::size() {
  std::lock_guard<std::mutex> g(lock_);
  return lines_.size();
}

}  // namespace quorvel::testing
