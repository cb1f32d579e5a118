// The real e-SUS APS PEC tables, as the reference DDL in
// tests/support/pec/pec-schema.sql gives them (names, column order, types,
// NOT NULL, primary keys and foreign keys). Every synthetic PEC database of
// the tests, benchmarks and the synthetic municipality is built from it.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

// Path of the reference DDL inside the source tree.
std::string pec_reference_path();

// Every table name of the reference, in file order.
std::vector<std::string> pec_reference_tables();

// The CREATE TABLE statements of `tables` (every table when empty) in file
// order, and, with `with_foreign_keys`, the foreign keys whose two tables
// are both among them. Throws std::invalid_argument for a name the
// reference does not hold.
std::string pec_reference_ddl(const std::vector<std::string>& tables = {}, bool with_foreign_keys = false);
// The foreign keys of the reference whose two tables are both among
// `tables`, one ALTER TABLE statement a line, for tables filled already.
std::string pec_reference_foreign_keys(const std::vector<std::string>& tables);

// INSERT of the catalogue `rows` (the values of `columns`, the key aside)
// that `table` lacks, compared by the `match` column regardless of case (the
// parts of a synthetic PEC write "CDS OFFLINE" where another writes "CDS
// offline"); new rows take keys after the largest there, in the order given,
// so on an empty table the keys are 1, 2, 3, ...
std::string merge_catalogue_rows(const std::string& table, const std::string& key, const std::string& columns,
                                 const std::string& match, const std::vector<std::string>& rows);

}  // namespace quorvel::testing
