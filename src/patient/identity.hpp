// Finding one citizen in the client's loaded link table and selecting the
// same person's rows in any per-client indicator table, plus the column
// probe the PBF reader uses. Own database only; never the PEC.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "platform/json.hpp"

namespace quorvel::patient {

using ordered_json = nlohmann::ordered_json;

// Column name -> internal type name (udt_name) of a table of schema public
// (bare name, matched exactly); empty when the table does not exist.
std::map<std::string, std::string> table_column_types(const std::string& table);

// The citizen's row of the link table `table` (21 columns) for a CPF (11
// digits) or a CNS (15 digits); none for any other length (no query), when
// nothing matches, or when the document belongs to more than one citizen
// (refused, and logged with the document's keyed hash only).
std::optional<ordered_json> fetch_identity(const std::string& table, const std::string& document);

struct IdentityDocuments {
  std::vector<std::string> cpf;  // sorted, distinct, 11 digits each
  std::vector<std::string> cns;  // sorted, distinct, 15 digits each
};

// The requested document and the identity's CPF and CNS columns, by kind.
IdentityDocuments identity_documents(const ordered_json& identity, const ordered_json& document);

// The condition that selects the citizen's rows of a table with
// nu_cpf_cidadao, nu_cns_cidadao and dt_nascimento: its parameters are
// appended to `params` and its placeholders numbered after those already
// there. "(FALSE)" when the citizen has no usable document.
std::string identity_predicate(const ordered_json& identity, const ordered_json& document, db::Params& params);

// A text[] literal of the values, for "= ANY($n::text[])".
std::string text_array(const std::vector<std::string>& values);

// "$<n>" for the next parameter of `params`, after appending `value`.
std::string bind_param(db::Params& params, db::Param value);

// A short keyed hash of a citizen document for log lines: 12 hex characters
// of HMAC-SHA256 under a key of this installation, so the document cannot be
// recovered by trying every CPF.
std::string document_hash(const std::string& document);

}  // namespace quorvel::patient
