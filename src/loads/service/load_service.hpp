// The load service: the indicator engine's application in scheduler mode,
// with the manual load routes and the load worker beside it.
#pragma once

#include <memory>

#include "platform/http_server.hpp"

namespace quorvel::loads {

// Runs the load service on the given address until it is stopped; returns
// the exit status.
int main_carga(const http::ServeOptions& options);

// The load service's application: the indicator engine in scheduler mode.
std::shared_ptr<http::Application> build_carga_app();

}  // namespace quorvel::loads
