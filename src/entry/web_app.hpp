// The web application served by the web role; each worker process builds
// its own.
#pragma once

#include <memory>

#include "platform/http_router.hpp"

namespace quorvel::entry {

// Fills the shell's route-group slots and neighbour services with what this
// release has. Each subsystem joins through its own line here. Idempotent
// (a second call sets the same entries again).
void register_subsystems();

// Builds the web application (routes, middleware, start and stop hooks).
std::shared_ptr<http::Application> build_web_app();

}  // namespace quorvel::entry
