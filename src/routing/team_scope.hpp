// The team scope of a restricted user as a query condition, and the readers
// of the Bolsa Família yes/no flags and document lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace quorvel::routing {

// The INEs of the context's team restriction (trimmed, blanks dropped, in
// order); empty when the user is not restricted (every team).
std::vector<std::string> _team_allowed_ines(const nlohmann::ordered_json& context);

// Appends "<field> IN ($k, ...)" to `where`, one bound parameter per code
// appended to `params` (so $k counts on from the parameters already there).
// Nothing for an empty list. `field` is a column name written in the calling
// code (std::invalid_argument for anything but a plain identifier).
void _add_team_scope(std::vector<std::string>& where, db::Params& params, const std::vector<std::string>& allowed,
                     std::string_view field = "nu_ine");

// "SIM" is true, "NAO" and "NO" are false, anything else none (exact match).
std::optional<bool> _pbf_bool(const nlohmann::ordered_json& value);

// The documents (digit texts) of any stored or submitted form of a list of
// NIS, CPF or CNS numbers, each once, in order of first appearance.
std::vector<std::string> _pbf_documentos(const nlohmann::ordered_json& value);

// `text` split at every run of commas, semicolons, vertical bars and Unicode
// white space; empty pieces at either end are kept.
std::vector<std::string> re_split_docs(std::string_view text);

}  // namespace quorvel::routing
