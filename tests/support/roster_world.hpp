// One client of the engine with a cursor on the own database, for the tests
// of the published team roster and of what reads it; `cache` writes the
// client's overall cache row of Q2.2025.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "support/engine_world.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

class RosterWorld : public ::testing::Test {
protected:
  void SetUp() override {
    conn = db::connect();
    cur = std::make_unique<db::Cursor>(*conn);
  }
  void cache(const std::string& payload_sql) {
    world.own_exec("INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload) VALUES ('" + world.base +
                   "', 'Q2.2025', " + payload_sql + ")");
  }
  ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  EngineWorld world;
  std::unique_ptr<db::Connection> conn;
  std::unique_ptr<db::Cursor> cur;
};

}  // namespace quorvel::testing
