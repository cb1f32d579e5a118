// An own database on a PostgreSQL server of the test's own (OwnCluster),
// for the tests that stop the server under running programs; a server the
// test left stopped is started again before the database is dropped.
#pragma once

#include <stdexcept>
#include <string>

#include "support/own_cluster.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

struct OwnServer {
  OwnCluster cluster;
  ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  OwnDatabase own;

  explicit OwnServer(const std::string& prefix) : own(prefix) {}
  ~OwnServer() {
    try {
      if (down_) cluster.start();
    } catch (const std::exception&) {
    }
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  // As a maintenance restart stops it (every session ended).
  void stop() {
    cluster.stop();
    down_ = true;
  }
  void start() {
    cluster.start();
    down_ = false;
  }

private:
  bool down_ = false;
};

}  // namespace quorvel::testing
