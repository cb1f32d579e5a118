#pragma once

// The two ways a client's base is written in the funding tables: the
// underscore form (the per-client table suffix, "_a1b2") and the plain form
// (the column `base` of cd_clientes, "a1b2"). Operator settings are written
// under the plain form; every read accepts both.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

// safe_base_suffix of the value's text (nothing counts as the empty text);
// refuses "Base vazia." when no letter, digit or underscore is left.
std::string underscore_form(const Json& base);
// The underscore form without its leading underscores (may be empty).
std::string plain_form(const Json& base);
// The text without its leading underscores.
std::string without_leading_underscores(std::string_view text);

// Second key of the per-client funding locks: CRC-32 of the plain form.
int client_lock_key(std::string_view plain);
// Advisory lock of a client's suspensions and of the rebuilds they mark.
inline constexpr int SUSPENSAO_LOCK_CLASS = 47434;

}  // namespace quorvel::funding
