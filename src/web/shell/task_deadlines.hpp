// The deadline of a request's database waits (db::WaitBound) carried to the
// pool tasks it waits for (worker_pool::Pool::run and call), so a task's
// waits end when its request stops waiting for it; and held by the outside
// HTTP calls the thread makes (http_client::send), so none outlasts it.
#pragma once

namespace quorvel::web {

// Fills the task context's deadline carrier from the databases' wait bound
// (idempotent). Called as the application is built and as a program starts.
void carry_wait_deadlines_to_tasks();

}  // namespace quorvel::web
