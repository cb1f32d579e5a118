// Puts the PBF load pipeline behind the loads' PBF interface (runners,
// manual loads, truncation), the dashboard rebuild behind the pipeline's
// hook and the PBF pages' rule of a live load behind the load recovery's.
#pragma once

namespace quorvel::entry {

void install_pbf_pipeline();

}  // namespace quorvel::entry
