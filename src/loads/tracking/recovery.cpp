/*
 * Hands the settings pass a callback that closes one run's leftovers on the connection it is given
 * and returns the four counts.
 */
#include "loads/tracking/recovery.hpp"

#include "loads/tracking/runs.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::loads {

nlohmann::ordered_json finalize_interrupted_runs() {
  return settings::finalize_interrupted_quorvel_runs(
      [](db::Connection& c, long long id_execucao, const std::string& message) {
        // Commits nothing itself; this overload also leaves production controls running while
        // their client's load lock is held.
        const LeftClosed left = close_what_the_run_left(c, id_execucao, message, RESTART_CAUSE);
        return settings::RunLeftClosed{left.clients, left.update_controls, left.pbf_stages, left.production_controls};
      });
}

}  // namespace quorvel::loads
