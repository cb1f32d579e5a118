// Request guards of the indicator engine: the mode refusal of each route, the
// payload rule of the scheduled-load route and the per-request statement
// timeout of the connections a request opens.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "platform/http_router.hpp"

namespace quorvel::indicators {

inline constexpr std::string_view SCHEDULER_ROUTE_SUFFIX = "/orvalis360/carga-agendada";
inline constexpr std::int64_t MAX_REQUEST_STATEMENT_TIMEOUT_MS = 86400000;
inline constexpr std::int64_t MIN_REQUEST_STATEMENT_TIMEOUT_MS = 1000;
const std::set<std::string, std::less<>>& SCHEDULER_ALLOWED_ACTIONS();  // {"abandonar_carga_completa", "gerar_indicador"}

bool is_public_mode(std::string_view mode);     // "public", "site"
bool is_scheduler_mode(std::string_view mode);  // "carga", "scheduler"

// The path without trailing '/' ends with the scheduled-load suffix.
bool is_scheduler_route(const http::Request& request);
// A 404 answer when the process mode does not serve the request's route.
std::optional<http::Response> mode_rejection_response(const http::Request& request, std::string_view app_mode);
// The refusal text of a scheduled-load body, or none when it is accepted.
std::optional<std::string> scheduler_payload_rejection(const nlohmann::ordered_json& input_data);
// 0, or the body's statement_timeout_ms clamped to 1000..86400000 (scheduled-load route only).
std::int64_t request_statement_timeout_ms(const http::Request& request, const nlohmann::ordered_json& input_data);
// SET statement_timeout on the connection when timeout_ms > 0.
void apply_request_statement_timeout(db::Cursor& cur, std::int64_t timeout_ms);

}  // namespace quorvel::indicators
