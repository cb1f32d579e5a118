#include "web/shell/task_deadlines.hpp"

#include <memory>

#include "db/wait_bound.hpp"
#include "platform/task_context.hpp"

namespace quorvel::web {

void carry_wait_deadlines_to_tasks() {
  task_context::set_deadline_carrier({[] { return db::wait_deadline(); },
                                      [](task_context::Clock::time_point deadline) -> std::shared_ptr<void> {
                                        return std::make_shared<db::WaitBound>(deadline);
                                      }});
}

}  // namespace quorvel::web
