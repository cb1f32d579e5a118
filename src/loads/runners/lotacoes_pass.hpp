// The active-allocation pass: run by the load worker inside its own process
// at the end of a cycle, it refreshes the cache of professionals with an
// active allocation of every eligible client, inside the run window and at
// most once per daily start anchor unless forced. Same frame as the task
// runners (own lock, global load lock, state file, one run record), but no
// console lines except a busy global lock. Returns 0, 1 or 75.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "loads/scheduler/clock.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/service/worker.hpp"

namespace quorvel::loads {

inline constexpr const char* LOTACOES_TASK = "lotacoes_ativas";

struct LotacoesHooks {
  Clock clock;
  std::function<void(double)> sleep;
  std::function<std::optional<bool>(long long run_id, const ManualClient&)> load;
  // Seconds the global load lock is waited for (the worker passes none).
  double execution_lock_wait = 0;
};

int run_lotacoes_pass(const LotacoesPass& pass, const LotacoesHooks& hooks = {});

}  // namespace quorvel::loads
