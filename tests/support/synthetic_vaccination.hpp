// The synthetic PEC's vaccination and time-sheet extension: the vaccination
// facts and their dimensions, pregnancies and problems, CDS individual
// registrations, the citizens bound to teams (under the table name of the
// PEC version asked for), home visits with their visit type, shifts, and the
// five calendar projections mv_busca_ativa_vacina_*, which the PEC keeps as
// materialized views: their rows are staged in tables of the schema
// pec_calendario (columns exactly as the reference DDL gives them) and the
// views are created in public from them, WITH DATA unless asked otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

// The name the bond table of citizens and teams has in the PEC version.
enum class BondTable { acomp, ods_561 };

// The reference tables of the extension that the synthetic municipality does not create.
const std::vector<std::string>& vaccination_pec_tables();
// The five calendar projections.
const std::vector<std::string>& calendar_projection_views();

// Creates the extension's tables on `dbname`, the staging tables of the
// projections and the bond table under its name; adds the fixed catalogues
// (immunobiologicals, doses, strategies, routes, sites, origins, shifts).
// The tables the municipality has already are left alone.
void create_vaccination_pec_schema(const std::string& dbname, BondTable bond = BondTable::acomp);
// A PEC for hand-written rows: the citizen, registration, dimension and
// individual-attendance tables of the reference DDL plus the extension.
void create_hand_vaccination_pec(const std::string& dbname, BondTable bond = BondTable::acomp);
// (Re)creates public.mv_busca_ativa_vacina_* from the staged rows: WITH DATA
// (`populated`) or WITH NO DATA; `skip` names one view left out.
void materialize_calendar_projections(const std::string& dbname, bool populated = true, const std::string& skip = "");

// The extension's rows derived from the municipality's persons, professionals
// and teams (deterministic from the seed), then the projections materialized.
// Rows go beside those the other parts of the municipality wrote: keys after
// theirs, catalogue rows found by name (synthetic_vaccination.cpp).
struct SyntheticVaccinationSummary {
  long vacinacoes = 0, aplicacoes = 0, visitas = 0, vinculos = 0, gestantes = 0, pendencias = 0;
};
SyntheticVaccinationSummary fill_synthetic_vaccination(const std::string& dbname, std::uint64_t seed,
                                                       const std::string& end_date,
                                                       BondTable bond = BondTable::acomp);
// The indexes a real PEC keeps on the extension's report columns.
const std::vector<std::string>& synthetic_vaccination_indexes(BondTable bond = BondTable::acomp);
// fill_synthetic_vaccination, then its indexes and the statistics of the database.
SyntheticVaccinationSummary generate_synthetic_vaccination(const std::string& dbname, std::uint64_t seed,
                                                           const std::string& end_date,
                                                           BondTable bond = BondTable::acomp);

}  // namespace quorvel::testing
