// The load service: the indicator engine's application in scheduler mode,
// with the manual load routes and the load worker beside it.
#pragma once

#include "platform/http_server.hpp"

namespace quorvel::orvalis_carga {

// Runs the load service on the given address until it is stopped; returns
// the exit status.
int main_carga(const http::ServeOptions& options);

}  // namespace quorvel::orvalis_carga
