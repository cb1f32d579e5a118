// The outer request middleware of the application (it wraps the session
// layer): public assets pass untouched; every other request may be held by
// the update gate, triggers the one-time setup transition of the process,
// runs inside a request connection scope and gets the product headers.
#pragma once

#include <memory>

#include "platform/http_router.hpp"

namespace quorvel::web {

struct Shell;

http::Middleware runtime_integrity_guard(std::shared_ptr<Shell> shell);

}  // namespace quorvel::web
