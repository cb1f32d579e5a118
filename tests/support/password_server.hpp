// A PostgreSQL server of its own on 127.0.0.1 that asks every login for its
// password (scram-sha-256), for the tests of a refused login: the throwaway
// server of scripts/test trusts every local login. Its cluster is made with
// the PostgreSQL binaries (QUORVEL_PG_BIN, else /usr/lib/postgresql/15/bin),
// run as the postgres user when the tests run as root, and removed when the
// object goes.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::testing {

class PasswordServer {
public:
  PasswordServer();
  ~PasswordServer();
  PasswordServer(const PasswordServer&) = delete;
  PasswordServer& operator=(const PasswordServer&) = delete;

  int port() const { return port_; }
  // The superuser's login ("postgres") and its password.
  static constexpr const char* USER = "postgres";
  static constexpr const char* PASSWORD = "senha-do-servidor";

private:
  std::filesystem::path dir_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace quorvel::testing
