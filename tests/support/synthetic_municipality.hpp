// A synthetic municipality on an e-SUS APS PEC database built from the
// reference DDL: deterministic from a seed and its last day, sized by
// persons, five years of history ending yesterday unless a day is given, with the real PEC's types and conventions (day keys YYYYMMDD with
// a tb_dim_tempo row per day, dimension row 1 "nao informado", blank-padded
// CNS in facts, |A|B| multi-valued texts, INE and CNES with leading zeros,
// accented and lower-case names, CPF and CNS with valid check digits from
// both CNS series, several citizen fact rows per person, some without
// co_cidadao). Rows are bulk-loaded with COPY, then the indexes a real PEC
// keeps on the report columns are created. Used by the tests (small sizes)
// and by the benchmarks (100,000 persons).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

// The reference tables the synthetic PEC holds, in DDL order.
const std::vector<std::string>& synthetic_pec_tables();
// The indexes of a real PEC on the keys and on the columns the reports
// filter and join by (one CREATE INDEX statement each).
const std::vector<std::string>& pec_report_indexes();
// The tables (and, on request, their foreign keys) created on `dbname` of
// the test server.
void create_synthetic_pec_schema(const std::string& dbname, bool with_foreign_keys);

struct SyntheticOptions {
  long pessoas = 1000;
  std::uint64_t seed = 1;
  // Last day of the five years of history (YYYY-MM-DD); empty: yesterday,
  // the host's local date. Tests that check figures give a fixed day.
  std::string end_date;
  std::string co_ibge = "3550308";
  bool with_foreign_keys = false;
  bool with_indexes = true;
  bool create_schema = true;  // false: the tables exist already (empty)
  bool with_vaccination = false;  // the vaccination and time-sheet extension (synthetic_vaccination.hpp)
  // Every PEC table the system reads, filled from the same persons, units,
  // teams and professionals: the report extensions above plus the reception
  // queue of the day after the history, agendas and appointments, Bolsa
  // Familia families, the analytics dimensions and the rest
  // (synthetic_complete.hpp; implies with_vaccination, the bond of citizens
  // and teams under its current name). With with_foreign_keys the keys are
  // added once every row is in; with create_schema false the tables the
  // caller's schema lacks are created.
  bool complete = false;
  // The Bolsa Família period (YYYYSS) of the complete municipality's
  // beneficiaries; empty: the period of the history's last day.
  std::string pbf_vigencia;
  // The moment the reception queue of the day after the history is placed
  // before ("YYYY-MM-DD HH:MM:SS", the PEC server's local time): when it
  // falls on the queue's day before 12:46, the queue's morning (07:00 to
  // 12:45) is shrunk to end a minute before it; empty: the server's current
  // time when the queue's day is its current date (the demo), else the
  // morning as it is (tests that check figures give a fixed day).
  std::string queue_clock;
};

// The last day of the history the options give (their end_date, or yesterday).
std::string synthetic_end_date(const SyntheticOptions& options);

struct SyntheticSummary {
  long pessoas = 0, cidadao_pec = 0, unidades = 0, equipes = 0, equipes_emulti = 0, profissionais = 0;
  long atendimentos = 0, odonto = 0, atividades = 0, participacoes = 0, cuidados = 0, cadastros = 0;
  std::string end_date;  // the last day of the history written
  double seconds = 0;
  std::vector<std::pair<std::string, double>> steps;  // (step, seconds) in the order they ran
};

// Creates the schema on `dbname` (an empty database of the test server) and fills it.
SyntheticSummary generate_synthetic_municipality(const std::string& dbname, const SyntheticOptions& options);

// Runs groups of SQL statements on `dbname`: the statements of each group in
// their order, the groups side by side on up to `connections` connections of
// their own (bulk INSERT ... SELECT into different tables, CREATE INDEX,
// ANALYZE); the first failure is raised once every group has stopped.
void run_side_by_side(const std::string& dbname, const std::vector<std::vector<std::string>>& groups,
                      int connections);

// The periods of a history's last day (YYYY-MM-DD), for the callers that
// read the municipality: its PBF period (YYYY01 or YYYY02), the day after it
// (the reception queue's day), a day some days before it, its quadrimestre
// and the last whole month up to it.
std::string pbf_vigencia_of(const std::string& day);
std::string queue_day_of(const std::string& end_date);
std::string days_before(const std::string& day, int days);
struct SyntheticPeriod {
  std::string name;        // "Q2.2025" for a quadrimestre, "202508" for a month
  std::string start, end;  // first and last day, YYYY-MM-DD
  long long start_raw = 0, end_raw = 0;  // the same as YYYYMMDD keys
  int year = 0, month = 0;               // of the last day
  std::vector<std::string> months;       // YYYY-MM, in order
};
SyntheticPeriod quadrimestre_of(const std::string& day);
SyntheticPeriod last_whole_month(const std::string& day);

// Document numbers with valid check digits.
std::string cpf_from(std::uint64_t nine_digits);
std::string cns_definitive_from(std::uint64_t eleven_digits);   // begins with 1 or 2
std::string cns_provisional_from(std::uint64_t fourteen_digits);  // begins with 7, 8 or 9
bool cpf_is_valid(const std::string& cpf);
bool cns_is_valid(const std::string& cns);

}  // namespace quorvel::testing
