// A synthetic e-SUS APS PEC database on the test server: a database of its
// own with the PEC tables that the built readers use, exactly as the
// reference DDL gives them (tests/support/pec_schema.hpp: types, NOT NULL,
// keys and the foreign keys between them), the PEC's fixed catalogues, and a
// small deterministic generator of a municipality with the variety a real
// PEC has.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
  int inactive_units = 0;
  int teams_outside_catalogue = 0;  // types 7 (code 12) and 8 (code 16)
  int allocations_without_team = 0;
  int professionals_without_cpf = 0;
  int repeated_cpfs = 0;  // professionals whose CPF an earlier one already has
};

// Which PEC tables a database gets: the fixture's (the tables the readers
// use) or every table of the reference.
enum class PecTables { fixture, whole_reference };

// The fixture's tables, in the reference's order: tb_tipo_equipe,
// tb_unidade_saude, tb_equipe, tb_prof, tb_cbo, tb_lotacao, tb_ator_papel.
const std::vector<std::string>& pec_fixture_tables();

// The tables with the foreign keys between them, the allocation lookup
// indexes and the fixed catalogues (team types 1 to 8, CBO occupations 1
// to 8), as one SQL script for an empty database.
std::string pec_schema_sql(PecTables tables = PecTables::fixture);

class PecDatabase {
public:
  explicit PecDatabase(const std::string& prefix = "qpec", PecTables tables = PecTables::fixture);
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
  // professionals per unit); the same size and seed always give the same
  // rows. Codes as the PEC holds them (CNES of 7 and INE of 10 digits, some
  // with leading zeros), accented names, CNS of both series, professionals
  // without CPF or sharing one, inactive units (whose teams are inactive),
  // family teams typed outside the federal catalogue, allocations to a unit
  // without a team, and one tb_ator_papel row per allocation under its key.
  PecMunicipality generate_municipality(int size, std::uint64_t seed);

private:
  TempDatabase db_;
  long long next_unit_ = 1, next_team_ = 1, next_prof_ = 1, next_alloc_ = 1;
};

}  // namespace quorvel::testing
