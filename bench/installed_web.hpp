// The installation folder of a benchmark that runs the web program: public
// and runtime folders, a copy of the repository's templates, and the own
// database `own` installed (administrator "admin", password "segredo1") and
// migrated as the setup leaves it, so that the web program's logins and
// background jobs find their tables; and the web program served on it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "auth/client_address.hpp"
#include "auth/server_sessions.hpp"
#include "config/installation.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "entry/web_app.hpp"
#include "platform/http_server.hpp"
#include "setup/install.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "web/shell/app.hpp"

namespace bench_support {

inline void install_web_folder(const quorvel::testing::TempDir& dir, quorvel::testing::OwnDatabase&) {
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "public");
  fs::create_directories(dir.path() / "runtime");
  fs::copy(fs::path(QUORVEL_SOURCE_DIR) / "templates", dir.path() / "templates", fs::copy_options::recursive);
  quorvel::config::Paths p = quorvel::config::paths();
  p.base_dir = dir.path();
  p.public_dir = dir.path() / "public";
  p.templates_dir = dir.path() / "templates";
  p.runtime_dir = dir.path() / "runtime";
  p.db_config_path = quorvel::testing::OwnDatabase::config_path();
  quorvel::config::override_paths(p);
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                  quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  quorvel::entry::use_schema_plan();
  quorvel::db::run_schema_migrations();
  quorvel::auth::ensure_server_sessions_schema();
}

// The web program on a free loopback port, as behind the reverse proxy:
// loopback peers are the proxy (their X-Forwarded-For is believed), exempt
// from the per-peer cap.
inline std::unique_ptr<quorvel::http::Server> serve_web_behind_proxy() {
  quorvel::entry::register_subsystems();
  quorvel::http::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.access_log = false;
  options.uncapped_peer = [](std::string_view peer) { return quorvel::auth::trusted_proxy_without_store(peer); };
  auto server = std::make_unique<quorvel::http::Server>(quorvel::web::build_app({}), options);
  server->start();
  return server;
}

}  // namespace bench_support
