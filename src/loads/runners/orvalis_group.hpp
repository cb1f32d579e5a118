// A manual indicator load of several clients run in the calling process:
// one client after another through the engine's manual generation, each
// client's start and failure on the load tracking, and the run closed with
// its summary at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "indicators/manual/worker.hpp"
#include "loads/service/manual_queue.hpp"

namespace quorvel::loads {

struct OrvalisGroupRun {
  long long run_id = 0;
  std::string task;  // "orvalis360", or "tarnel_360" for the Fiscal report
  std::vector<ManualClient> clients;
  std::string quad;
  std::vector<std::string> reports;
  bool force_full_quad = false;
  nlohmann::ordered_json raw_limit;    // page size as received (null: each report's default)
  nlohmann::ordered_json raw_timeout;  // seconds as received (null: the engine's default)
};

void run_orvalis_manual_group(const OrvalisGroupRun& group);

namespace detail {
// The engine's manual generation (tests replace it; empty: unavailable).
using ManualGeneration = std::function<bool(const indicators::ManualRun&)>;
void set_manual_generation(ManualGeneration generation);
void reset_manual_generation();
}  // namespace detail

}  // namespace quorvel::loads
