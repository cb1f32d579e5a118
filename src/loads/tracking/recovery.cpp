#include "loads/tracking/recovery.hpp"

#include "pbf/control.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::loads {

nlohmann::ordered_json finalize_interrupted_runs() {
  return settings::finalize_interrupted_quorvel_runs(
      [](db::Cursor& cur, const std::string& base, const std::string& vigencia) {
        return pbf::pbf_period_load_live(cur, base, vigencia, false);
      });
}

}  // namespace quorvel::loads
