// The sessions a logout ended, as the session check writes them: closes kept
// in the runtime folder's file whose file cannot be rewritten are deleted
// from the table by the first check, and no check after it sends their
// deletes again.
#include "auth/server_sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "auth/kept_closes.hpp"
#include "config/installation.hpp"
#include "db/schema_gate.hpp"
#include "platform/digest.hpp"
#include "support/auth_fixture.hpp"
#include "support/config_at.hpp"
#include "support/own_db.hpp"

namespace auth = quorvel::auth;
namespace fs = std::filesystem;

namespace {

class ServerSessions : public quorvel::testing::AuthDatabase {
protected:
  static void SetUpTestSuite() {
    AuthDatabase::SetUpTestSuite();
    quorvel::db::SchemaMigrationScope scope;
    auth::ensure_server_sessions_schema();
  }
};

std::size_t deletes_of_closes(const std::vector<std::string>& statements) {
  std::size_t n = 0;
  for (const auto& sql : statements)
    n += sql.find("DELETE FROM ") != std::string::npos && sql.find("sessao_hash = $1") != std::string::npos;
  return n;
}

// A file of 40 closes, its lock's name a folder (as a folder that cannot be
// written leaves it): the first check deletes their 40 rows, the next ones
// none, each only its own statement; her session, never closed, stays open.
TEST_F(ServerSessions, ClosesWrittenWhileTheirFileCannotBeRewrittenAreDeletedOnce) {
  quorvel::testing::TempDir base;
  const quorvel::testing::ConfigAt at(quorvel::config::paths().db_config_path, base.path());
  const fs::path folder = base.path() / "runtime";
  fs::create_directory(folder);
  {
    std::ofstream file(folder / auth::KEPT_CLOSES_FILE);
    for (int n = 0; n < 40; ++n) file << quorvel::digest::sha256_hex("encerrada " + std::to_string(n)) << "\n";
  }
  fs::permissions(folder / auth::KEPT_CLOSES_FILE, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(folder / auth::KEPT_CLOSES_LOCK_FILE);
  auth::Session her = {{"id", seed_.gestor}, {"login", "gestor"}};
  auth::open_server_session(her);

  quorvel::testing::StatementLog statements;
  EXPECT_TRUE(auth::server_session_alive(her));
  EXPECT_EQ(deletes_of_closes(statements.take()), 40u);
  for (int check = 0; check < 3; ++check) {
    EXPECT_TRUE(auth::server_session_alive(her)) << check;
    EXPECT_EQ(deletes_of_closes(statements.take()), 0u) << check;
  }
  EXPECT_TRUE(auth::kept_closes().kept(quorvel::digest::sha256_hex("encerrada 7")));  // still refused
  auth::close_server_session(her);
}

}  // namespace
