// The grouping key of SISREG records: every procedure record of one patient
// visit (patient document, minute, executing unit, professional, status)
// gets the same key; a record that cannot be tied to a patient and a time
// gets a key of its request code. Keys are stored with queued messages and
// compared across processes, so their bytes are fixed.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorvel::messaging::sisreg {

// The map under "_source" when it is a map, else the record itself.
const nlohmann::ordered_json& source_of(const nlohmann::ordered_json& record);
// Text form of a field: "" for absent, null, false, zero or empty; digits of a whole number.
std::string text_form(const nlohmann::ordered_json& value);
// NFKD, combining marks dropped, full upper case, white space runs one blank.
std::string normalized(const nlohmann::ordered_json& value);
// "YYYY-MM-DDTHH:MM" as written (no zone conversion), or "".
std::string civil_schedule(const nlohmann::ordered_json& value);
// ("cns_usuario", 15 digits) or ("cpf_usuario", 11 digits), not one repeated digit.
std::optional<std::pair<std::string, std::string>> patient_document(const nlohmann::ordered_json& record);
// "sisreg-group-v2:" + SHA-256 hex of the identity's ASCII-only compact JSON.
std::string group_key(const nlohmann::ordered_json& record);

namespace detail {
// The ASCII-only compact JSON array of the identity texts.
std::string identity_json(const std::vector<std::string>& items);
}  // namespace detail

}  // namespace quorvel::messaging::sisreg
