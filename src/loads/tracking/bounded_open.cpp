/*
 * Converts the time left under the thread's wait bound into connection keywords, or refuses the
 * open outright.
 */
#include "loads/tracking/bounded_open.hpp"

#include <string>

#include "db/error.hpp"
#include "db/wait_bound.hpp"

namespace quorvel::loads {

db::Keywords open_within_wait_bound() {
  const auto left = db::wait_left();
  if (!left) return {};
  // The cast drops fractions: 2.9 s left gives 2, while 1.9 s throws.
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
  if (seconds < 2) throw db::DbError("prazo esgotado antes de conectar ao banco de dados", "08001");
  return {{"connect_timeout", std::to_string(seconds)}};
}

}  // namespace quorvel::loads
