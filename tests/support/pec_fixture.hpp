// A synthetic e-SUS APS PEC database on the test server: a database of its
// own with the PEC tables that the built readers use (columns as the PEC
// names them) and a small deterministic generator of a municipality.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/pg_test.hpp"

namespace quorvel::testing {

// What generate_municipality wrote.
struct PecMunicipality {
  int size = 0;
  std::uint64_t seed = 0;
  int units = 0;
  int teams = 0;
  int active_teams = 0;
  int professionals = 0;
  int allocations = 0;
  int active_allocations = 0;
};

// The PEC tables (CREATE TABLE IF NOT EXISTS) and their fixed catalogues
// (team types, CBO occupations), as one SQL script.
std::string pec_schema_sql();

class PecDatabase {
public:
  explicit PecDatabase(const std::string& prefix = "qpec");
  PecDatabase(const PecDatabase&) = delete;
  PecDatabase& operator=(const PecDatabase&) = delete;

  const std::string& name() const { return db_.name(); }
  // Runs SQL (several statements allowed) on this database.
  void exec(const std::string& sql) const { db_.exec(sql); }
  // The first column of the first row of a query, as text ("" for NULL or no row).
  std::string scalar(const std::string& sql) const;
  long long count(const std::string& table) const;

  // A PEC settings record (the "e-SUS APS" row of rl_integrador) that points
  // at this database: descricao, host, port, sslmode, dbname, username,
  // password, active.
  nlohmann::ordered_json settings(bool active = true) const;
  // libpq keywords of this database.
  std::map<std::string, std::string> keywords() const;

  // Adds a municipality of `size` health units (about 2 teams and 9
  // professionals per unit); the same size and seed always give the same rows.
  PecMunicipality generate_municipality(int size, std::uint64_t seed);

private:
  TempDatabase db_;
  long long next_unit_ = 1, next_team_ = 1, next_prof_ = 1, next_alloc_ = 1;
};

}  // namespace quorvel::testing
