// The manual generation wired to the load tracking as the programs wire it,
// for the length of a scope; the generation is left unwired afterwards.
#pragma once

#include "entry/manual_load_hooks.hpp"
#include "indicators/manual/hooks.hpp"

namespace quorvel::testing {

struct TrackedManualLoads {
  TrackedManualLoads() { entry::install_manual_load_hooks(); }
  ~TrackedManualLoads() { indicators::install_manual_load_hooks({}); }
  TrackedManualLoads(const TrackedManualLoads&) = delete;
  TrackedManualLoads& operator=(const TrackedManualLoads&) = delete;
};

}  // namespace quorvel::testing
