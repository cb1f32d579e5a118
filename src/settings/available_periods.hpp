// The periods for which a client has data in its panels.
#pragma once

#include <string>
#include <vector>

#include "settings/periods.hpp"

namespace quorvel::settings {

// Quadrimestres for which the client (`base`: its base or table suffix) has
// data in the panel (`orvalis_360` or `tarnel_360`), oldest first.
std::vector<std::string> available_quads(const AnyValue& base, const std::string& painel);
// PBF periods for which the client has PBF data, oldest first.
std::vector<std::string> available_pbf_vigencias(const AnyValue& base);

}  // namespace quorvel::settings
