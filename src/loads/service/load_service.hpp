// The load service: the indicator engine's application in scheduler mode,
// with the manual load routes and the load worker beside it. Its callers
// authenticate: every POST carries the load-service token (header
// X-Quorvel-Carga-Token); GET /health stays open. Bound to a non-loopback
// address it refuses non-loopback peers unless QUORVEL_V2_CARGA_ALLOW_REMOTE
// is on. It sends no cross-origin headers.
#pragma once

#include <memory>
#include <string>

#include "platform/http_server.hpp"

namespace quorvel::loads {

// Runs the load service on the given address until it is stopped; returns
// the exit status.
int main_carga(const http::ServeOptions& options);

// The load service's application for the address it is bound to. With
// `supervise_worker` its start launches the load worker (which posts to
// this address) and its stop ends the worker's process group; the manual
// pools stop taking jobs at its stop either way.
std::shared_ptr<http::Application> build_carga_app(const std::string& bind_host = "127.0.0.1", int port = 8201,
                                                   bool supervise_worker = false);

inline constexpr const char* CARGA_ACCESS_DENIED = "Acesso negado ao servico de cargas.";

namespace detail {
bool is_loopback_address(const std::string& address);
}  // namespace detail

}  // namespace quorvel::loads
