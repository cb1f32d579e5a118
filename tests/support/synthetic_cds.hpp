// CDS individual-attendance forms of the synthetic municipality: for the
// children under three, "A98" consultations typed on CDS forms by the
// team's doctor or nurse, each with its serialized record in tb_dado_transp
// (encoded by the test Thrift writer), its CDS form row, its history header,
// its evaluated "A98" problem row and the fact itself. Most records prove
// child care; the rest are refused for the reasons a real PEC shows (the
// record names another citizen, an "A98" typed into an additional CIAP
// field, a truncated record, a form sent twice), and some "A98"
// consultations were typed in the PEC itself and have no CDS record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "indicators/c1_c3/childcare_evidence.hpp"
#include "pec/session.hpp"

struct pg_conn;

namespace quorvel::testing {

// The PEC tables the CDS rows need, beyond the municipality's own.
const std::vector<std::string>& synthetic_cds_tables();
// `tables` followed by those of synthetic_cds_tables() it does not hold yet.
std::vector<std::string> with_synthetic_cds_tables(const std::vector<std::string>& tables);

// One CDS "A98" consultation the generator wrote, and whether its record is
// meant to prove child care.
struct SyntheticCdsConsulta {
  std::int64_t fact = 0;         // co_seq_fat_atd_ind
  std::string birth;             // the child's birth date, YYYY-MM-DD
  std::int64_t child_key = 0;    // the child's canonical key (highest citizen fact)
  bool proves = false;
  bool cds = true;               // false: typed in the PEC, no CDS record
};

struct SyntheticCdsSummary {
  long criancas = 0;
  long formularios = 0;
  long transportes = 0;
  std::vector<SyntheticCdsConsulta> consultas;
};

// Adds the CDS rows to a municipality already written on `pg` (the
// generator's connection), with its seed and last day of history. Keys
// continue after the highest ones present; the children become displayable
// (st_ativo_para_exibicao 1) like every active citizen of a real PEC.
SyntheticCdsSummary add_synthetic_cds(pg_conn* pg, std::uint64_t seed, const std::string& end_date);

// The pages a C2 load walks over the displayed children turning 2 between
// `start` and `end` (YYYY-MM-DD): `limit` children each, by canonical key.
std::vector<indicators::CdsPuericulturaPage> c2_cohort_pages(pec::Cursor& cur, const std::string& start,
                                                             const std::string& end, std::int64_t limit);

// The summary of the last add_synthetic_cds run on `dbname` (kept per
// database name for the tests that generate a municipality and then check
// the CDS reader against it).
const SyntheticCdsSummary& synthetic_cds_summary(const std::string& dbname);

}  // namespace quorvel::testing
