// The eMulti branches of the engine's request handler: the load page and
// the cached dashboard read (origem "dashboard"), and the nominal list with
// its CSV export (origem "nominal").
#pragma once

#include <optional>

#include "indicators/engine/load_request.hpp"

namespace quorvel::indicators {

// None when `page_cache` is neither true nor false (the handler goes on).
std::optional<http::Response> emulti_dashboard_branch(const EngineRequest& req, Handles& handles);
http::Response emulti_nominal_branch(const EngineRequest& req, Handles& handles);

namespace detail {
// The chosen month of the M1 list: the form's month when it belongs to the
// quadrimestre, else the current month when it does, else the first month.
std::string m1_chosen_month(const std::string& form_month, const std::string& start_quad, const std::string& end_quad,
                            const std::string& current_month);
}  // namespace detail

}  // namespace quorvel::indicators
