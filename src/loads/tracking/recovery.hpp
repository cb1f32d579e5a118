// The recovery of the loads a restart left open, as every process that runs
// it (the load service at its start, the load worker at its start and after
// a runner that ended badly) runs it: the closing pass of the own database's
// runs and controls with the PBF area's rule of a load that holds the
// client's PBF lock, composed here once so that no process can run the pass
// without it.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel::loads {

// settings::finalize_interrupted_quorvel_runs with the PBF rule: a stage of
// a period that a run closed by the pass was loading stays while a load of
// that period holds the client's PBF lock (pbf::pbf_period_load_live, the
// lock alone). Same answer, same throws.
nlohmann::ordered_json finalize_interrupted_runs();

}  // namespace quorvel::loads
