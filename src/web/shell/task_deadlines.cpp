#include "web/shell/task_deadlines.hpp"

#include <memory>

#include "db/wait_bound.hpp"
#include "platform/http_client.hpp"
#include "platform/task_context.hpp"

namespace quorvel::web {

void carry_wait_deadlines_to_tasks() {
  task_context::set_deadline_carrier(
      {[] { return db::latest_wait_deadline(); },
       [] { return std::static_pointer_cast<void>(std::make_shared<db::WaitBounds>(db::wait_bounds())); },
       [](const std::shared_ptr<void>& bounds) -> std::shared_ptr<void> {
         return std::make_shared<db::WaitBound>(*std::static_pointer_cast<db::WaitBounds>(bounds));
       }});
  // An outside call a request makes ends within the request's own bound, as
  // its waits on the own database do, or within the bound of the work that
  // gives its calls limits of their own (db::OutsideWaitBound).
  http_client::set_deadline_source([] { return db::outside_wait_deadline(); });
}

}  // namespace quorvel::web
