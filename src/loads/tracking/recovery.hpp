// The recovery of the loads a restart left open, as every process that runs
// it (the load service at its start, the load worker at its start and after
// a runner that ended badly) runs it: the closing pass of the own database's
// runs and controls, each dead run closed by the one close of a load's end
// (close_what_the_run_left), composed here once so that no process can run
// the pass with another.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel::loads {

// What the controls, PBF stages and team-profile freezes of a run the
// recovery closes say, in the cut's words (cut_off_control_message).
inline constexpr const char* RESTART_CAUSE = "o serviço de cargas foi reiniciado";

// settings::finalize_interrupted_quorvel_runs, every dead run closed with
// everything it held (its client rows, the update controls and PBF stages it
// was loading, a full load's team-profile freeze with its load part) in the
// cut's words for RESTART_CAUSE; a PBF stage stays while its client's PBF
// lock is held. Same answer, same throws.
nlohmann::ordered_json finalize_interrupted_runs();

}  // namespace quorvel::loads
