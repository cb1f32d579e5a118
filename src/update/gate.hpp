// The update gate: while an update is applied, page entries go to the
// updates page and other requests get 503, except the health probes, the
// login and the update status route.
#pragma once

#include <optional>

#include "platform/http_router.hpp"

namespace quorvel::update {

std::optional<http::Response> update_gate_response(const http::Request& request);

}  // namespace quorvel::update
