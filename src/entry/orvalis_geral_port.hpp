// Hands the funding side the indicator engine's overall score: the rule
// version, the cached overall dashboard and the stored overall row.
#pragma once

namespace quorvel::entry {

void install_orvalis_geral();

}  // namespace quorvel::entry
