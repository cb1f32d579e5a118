// The health and session endpoints: GET /health-selvan (also /health-v2),
// whose whole record only a local caller or a logged-in administrator sees,
// the load-service records it shows before the installation, and
// GET /api/v2/session.
#pragma once

#include "platform/http_router.hpp"

namespace quorvel::web {

struct Shell;

http::Response health_selvan(const Shell& shell, http::Request& request);
http::Response v2_session(http::Request& request);

// Start handler: keeps the load-service and scheduler records in the
// application state (waiting records while the setup is required).
void load_auxiliary_status(Shell& shell);

}  // namespace quorvel::web
