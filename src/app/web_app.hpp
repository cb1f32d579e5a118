// The web application served by the web role; each worker process builds
// its own.
#pragma once

#include <memory>

#include "platform/http_router.hpp"

namespace quorvel::web_app {

std::shared_ptr<http::Application> build_web_app();

}  // namespace quorvel::web_app
