// Puts the PBF load pipeline behind the loads' PBF interface (runners,
// manual loads, truncation) and the dashboard rebuild behind the pipeline's
// hook.
#pragma once

namespace quorvel::entry {

void install_pbf_pipeline();

}  // namespace quorvel::entry
