// One client for the analytics tests and benchmarks: the own database with
// the client's record and its "e-SUS APS" connection, and a PEC database of
// its own holding every table of the reference DDL. `load_small_fixture`
// writes the few hand-made rows whose figures the tests check;
// `generate_visits` writes many home visits for the benchmarks.
#pragma once

#include <string>

#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

class AnalyticsWorld {
public:
  explicit AnalyticsWorld(const std::string& base = "_mun", const std::string& co_ibge = "2611606");
  AnalyticsWorld(const AnalyticsWorld&) = delete;
  AnalyticsWorld& operator=(const AnalyticsWorld&) = delete;
  ~AnalyticsWorld();

  // The mesh service is a loopback address that answers nothing unless a
  // test points it at a fake.
  ScopedEnv mesh{"QUORVEL_V2_IBGE_MALHA_URL", "http://127.0.0.1:9"};
  OwnDatabase own{"qana"};
  TempDatabase pec{"qanapec"};
  std::string base;

  void pec_exec(const std::string& sql) const { pec.exec(sql); }
  // Dimension rows, March 2024 attendances, visits, audit events, PSE activities.
  void load_small_fixture() const;
  // `count` home visits spread over January to March 2024.
  void generate_visits(int count) const;
};

// `count` home visits spread over January to March 2024, written to any PEC
// database built from the reference.
void generate_analytics_visits(const TempDatabase& pec, int count);

// The small fixture's rows, written to any PEC database built from the reference.
void load_small_analytics_fixture(const TempDatabase& pec);
void load_small_analytics_fixture(const std::string& dbname);

}  // namespace quorvel::testing
