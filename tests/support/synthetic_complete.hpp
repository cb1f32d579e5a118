// The complete synthetic municipality: every PEC table the system reads,
// filled from the municipality's own rows (SyntheticOptions::complete). The
// core generator and its report extensions write the persons, units, teams,
// professionals and the history; what follows here draws from those rows
// with INSERT ... SELECT (and a few fixed catalogues): the allocations' actor
// roles and the municipal administrator, the agenda configuration with its
// weekly ranges, the appointments of the next two weeks with their audit
// events, the attendances behind the finished appointments and the last
// month's individual attendances, the reception queue of the day after the
// history, the citizens' addresses, phones and groups, Bolsa Família for the
// PBF period of the last day, the SIGTAP catalogue of every procedure
// recorded, the attendance sub-facts (referrals, prescriptions, exams), home
// care, the collective activities' details and the schools, the analytics
// dimensions and the citizens' audit trail. Deterministic from the seed and
// the last day.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {

// Every table of the complete municipality, reference tables first (the
// bond of citizens and teams under its current name, tb_ods_cidadaos_vinculados,
// comes with the vaccination extension and is not among them).
const std::vector<std::string>& complete_pec_tables();
// Creates the tables of complete_pec_tables() that `dbname` lacks, without
// foreign keys (they are added once every row is in).
void create_complete_pec_schema(const std::string& dbname);
// The indexes a real PEC keeps on the columns the complete part fills.
const std::vector<std::string>& complete_pec_indexes();

// Writes the complete part on a municipality whose core and report
// extensions (and vaccination) are in; `mark` is called after each step with
// its name.
// Places the times of the day's queue (arrivals, status changes, the
// professional attendances and their audit events) before the options'
// queue_clock; run by the composition, and again by a caller that keeps a
// municipality for a later moment of the same day.
void place_synthetic_queue(const std::string& dbname, const SyntheticOptions& options);

void compose_complete_municipality(const std::string& dbname, const SyntheticOptions& options,
                                   const std::function<void(const char*)>& mark);

}  // namespace quorvel::testing
