// Puts the production summary store and its PEC batch loader behind the
// loads' production interface (the runner, the manual loads and the year
// truncation).
#pragma once

namespace quorvel::entry {

void install_production_store();

}  // namespace quorvel::entry
