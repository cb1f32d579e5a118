/*
 * Lets the loads drive the PBF functions through one interface and ties the web dashboard rebuild
 * to the PBF code. The adapter holds no state: progress is kept by the control functions under
 * base, vigencia and stage. run_batch takes the id to go on from and returns the next one, which
 * control_finish is handed to record.
 */
#include "entry/pbf_pipeline.hpp"

#include <memory>
#include <optional>

#include "loads/runners/client_loaders.hpp"
#include "pbf/control.hpp"
#include "pbf/pec_access.hpp"
#include "pbf/schema.hpp"
#include "pbf/step.hpp"
#include "pbf/values.hpp"
#include "web/pages/pbf_dashboard.hpp"

namespace quorvel::entry {

namespace {

// Run id 0 means no run: 0 becomes nullopt and 42 stays 42. Each method that takes a run id sends
// it through here, so the PBF functions don't get 0 as if it were a real run.
std::optional<long long> run_of(long long run_id) {
  return run_id == 0 ? std::nullopt : std::optional<long long>(run_id);
}

class Pipeline final : public loads::PbfPipeline {
public:
  void ensure_schema(const std::string& base) override {
    // Both steps share one cursor, the control part first and the base's own schema after it.
    db::cursor(true, [&](db::Cursor& cur) {
      pbf::_pbf_control_ensure(cur);
      pbf::_pbf_ensure_local_schema(cur, base);
    });
  }
  db::Row esus_config(const std::string& base) override { return pbf::_pbf_esus_config(base); }
  long long reset_vigencia(long long run_id, const std::string& base, const std::string& vigencia) override {
    // The vigencia is stored before the data is reset, so a failure to store leaves the reset
    // undone. The value returned is the reset's.
    pbf::_pbf_store_vigencia_for_base(base, vigencia);
    return pbf::_pbf_reset_vigencia_data(base, vigencia, run_of(run_id));
  }
  long long control_last_id(const std::string& base, const std::string& vigencia, const std::string& stage) override {
    // A control record without last_id reads as 0, which makes the stage start from the beginning.
    return pbf::_pbf_int(pbf::_pbf_control_get(base, vigencia, stage).value("last_id", nlohmann::ordered_json(0)), 0);
  }
  void control_start(long long run_id, const std::string& base, const std::string& vigencia,
                     const std::string& stage) override {
    pbf::_pbf_control_start(base, vigencia, stage, run_of(run_id));
  }
  loads::PbfBatch run_batch(long long run_id, const db::Row& esus, const std::string& base,
                            const std::string& vigencia, const std::string& stage, long long last_id, long long limit,
                            const std::string& co_ibge) override {
    // The load that calls this holds the client's PBF lock already.
    const pbf::StageResult r =
        pbf::run_stage_batch(esus, base, vigencia, stage, last_id, limit, co_ibge, run_of(run_id));
    loads::PbfBatch b;
    // An unknown total is reported as 0, so 0 doesn't prove the stage is empty; has_more tells
    // whether another batch is due.
    b.total = r.total.value_or(0);
    b.next_last_id = r.next_last_id;
    b.has_more = r.has_more;
    b.erros = r.erros;
    return b;
  }
  void control_finish(long long run_id, const std::string& base, const std::string& vigencia,
                      const std::string& stage, long long next_last_id, long long total, bool has_more,
                      const std::string& message) override {
    pbf::_pbf_control_finish(base, vigencia, stage, next_last_id, total, has_more, message, run_of(run_id));
  }
  void control_error(long long run_id, const std::string& base, const std::string& vigencia,
                     const std::string& stage, const std::string& message) override {
    pbf::_pbf_control_error(base, vigencia, stage, message, run_of(run_id));
  }
  void warm_dashboard(const std::string& base, const std::string& vigencia) override {
    pbf::warm_pbf_dashboard(base, vigencia);
  }
};

}  // namespace

void install_pbf_pipeline() {
  // The warmer is set before the pipeline is published, so a load that gets the pipeline finds the
  // hook behind warm_dashboard already in place.
  pbf::set_pbf_dashboard_warmer(
      [](const std::string& base, const std::string& vigencia) { web::warm_pbf_dashboard_cache(base, vigencia); });
  loads::set_pbf_pipeline(std::make_shared<Pipeline>());
}

}  // namespace quorvel::entry
