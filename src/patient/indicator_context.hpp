// Patient indicator context: a citizen's indicators read from the loaded
// per-client tables of the system's own database (never from the PEC), and
// the lookup indexes that keep those person lookups fast.
#pragma once

#include <string>
#include <vector>

namespace quorvel::patient {

// Creates, when missing, the CPF and CNS lookup indexes on the client's
// per-client tables that the patient context reads ("idx_pec_lookup_" and 16
// hex digits of SHA-256 of "table:col1,col2"). Only inside a schema migration;
// elsewhere it confirms the installed schema and returns no warning. `base` is
// a client base or its suffix. Tables that do not exist and column sets a
// table lacks are skipped; a failed column read or index creation becomes a
// warning text (never an exception).
std::vector<std::string> ensure_patient_lookup_indexes(const std::string& base);

// The index behind the latest-competência read of the care-line and
// oral-health cards ("idx_pec_latest_" and 16 hex digits) and the GIN
// indexes of the PBF beneficiaries' document arrays ("idx_pec_docs_"),
// under the same rules as the lookup indexes.
std::vector<std::string> ensure_patient_context_indexes(const std::string& base);

}  // namespace quorvel::patient
