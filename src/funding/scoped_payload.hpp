#pragma once

// Narrowing of an overall dashboard payload to the teams a user may see.

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

// With `allowed_ines` null the payload is returned as it is (anything but a
// record counts as an empty record). With a list of INEs the result holds only
// `equipes` (team records whose trimmed `nu_ine` is allowed, in stored order)
// and, when the payload has them as records, `perfis_aplicados` and
// `enquadramentos_aplicados` with the entries whose key is allowed exactly.
Json _finance_scoped_payload(const Json& payload, const Json& allowed_ines);
// The same narrowing for a reader: the payload itself when nothing narrows it
// (no list and a record), otherwise the narrowed copy kept in `holder`.
const Json& _finance_scoped_view(const Json& payload, const Json& allowed_ines, Json& holder);

}  // namespace quorvel::funding
