// Signed row scopes of the SIA production files (BPA-I and RAAS): every row a
// generation hands to the browser carries a token binding it to the client
// base, the file kind, the competence, the unit and the row's own CNES and
// team, signed with the session secret, so a posted row can only be rebuilt
// within the scope the server issued it for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::sia {

inline constexpr std::size_t SIA_SCOPE_MAX_CHARS = 2048;

struct RowScope {
  std::string base, module, competence, unit_id, unit_cnes, row_cnes, team;
  bool operator==(const RowScope&) const = default;
};

// "bpai" reads the row's `cnes` and `ine`; any other kind `cnes_unidade`
// and `equipe_ine`. Values are taken as text, unchanged.
RowScope row_scope(const nlohmann::ordered_json& row, const nlohmann::ordered_json& base,
                   const nlohmann::ordered_json& module, const nlohmann::ordered_json& competence,
                   const nlohmann::ordered_json& unit_id, const nlohmann::ordered_json& unit_cnes);

// The canonical text: sorted keys, no blanks, ASCII only.
std::string canonical_scope_text(const RowScope& scope);
std::string sign_scope(const RowScope& scope, const std::string& secret);
// Constant-time comparison with the token of `expected`; false for anything
// that is not a text of at most 2048 characters.
bool verify_scope(const nlohmann::ordered_json& token, const RowScope& expected, const std::string& secret);
// The scope a genuine token carries, or none; never throws on bad input.
std::optional<nlohmann::ordered_json> read_verified_scope(const nlohmann::ordered_json& token,
                                                          const std::string& secret);

}  // namespace quorvel::sia
