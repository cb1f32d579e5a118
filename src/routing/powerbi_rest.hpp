// The outbound calls of report embedding: the Microsoft identity platform's
// client-credentials token and the Power BI REST API (workspace reports,
// GenerateToken), all through the one HTTP client.
//
// Every call has 60 s to connect, may stay silent for at most 60 s and has
// 120 s in all; answers are bounded. At most POWERBI_MAX_CALLS calls run at
// once in a process; one beyond that is not sent and fails like an
// undelivered request with POWERBI_LIMITE_CHAMADAS.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "settings/local_time.hpp"

namespace quorvel::routing {

using json = nlohmann::ordered_json;

// The public hosts. The settings QUORVEL_V2_POWERBI_LOGIN_URL and
// QUORVEL_V2_POWERBI_API_URL replace them for tests, and are honoured only
// when they name a loopback address.
inline constexpr const char* POWERBI_LOGIN_URL = "https://login.microsoftonline.com";
inline constexpr const char* POWERBI_API_URL = "https://api.powerbi.com";
inline constexpr const char* POWERBI_SCOPE = "https://analysis.windows.net/powerbi/api/.default";
inline constexpr int POWERBI_MAX_CALLS = 8;
inline constexpr std::size_t POWERBI_MAX_ANSWER_BYTES = 4u << 20;
// Each call: 60 s to connecting and to each wait for data, the whole of it
// within 120 s; a route makes up to three, one after the other (the token,
// the workspace's reports, the embed token), each within its own limits
// whatever the bound of the request that makes them.
inline constexpr std::chrono::seconds POWERBI_NETWORK_WAIT{60};
inline constexpr std::chrono::seconds POWERBI_CALL_MOST{120};
inline constexpr std::chrono::seconds POWERBI_ROUTE_CALLS_MOST = 3 * POWERBI_CALL_MOST;
inline constexpr const char* POWERBI_LIMITE_CHAMADAS = "Limite de chamadas simultâneas ao Power BI atingido.";

std::string powerbi_login_url();
std::string powerbi_api_url();

// A path segment: ASCII letters, digits, "_", ".", "-" and "~" kept, "/"
// kept unless `encode_slash`, everything else as "%XX" of its UTF-8 bytes.
std::string path_segment(std::string_view text, bool encode_slash);

// (status, payload) of one Power BI REST request: the body as JSON, {} when
// empty, its text when not JSON, for any HTTP status; (0, description) when
// the request was not delivered. A failure after delivery is raised
// (http_client::Error). A payload other than null is sent as JSON text with
// non-ASCII escaped, and Content-Type application/json unless given.
std::pair<long, json> _powerbi_http_json(const std::string& url, const std::string& method = "GET",
                                         const http_client::HeaderList& headers = {},
                                         const json& payload = nullptr);

// The text of a payload for messages: objects and lists as one-line JSON
// (", " and ": ", non-ASCII as itself), anything else its text; null, "",
// 0 and false give "".
std::string _powerbi_detail(const json& payload);

// An expiry in the server's local time as "%d/%m/%Y %Hh%M" (a value without
// a zone read as UTC); "-" for none or blank, its own text when unreadable.
std::string _powerbi_expiration_br(const settings::Value& value);

// The client-credentials token request for a tenant (the whole answer, any
// status). http_client::Error when it fails; not delivered when the call
// limit is reached.
http_client::Response powerbi_token_request(const std::string& tenant, const std::string& client_id,
                                            const std::string& client_secret, bool encode_slash);

// `bytes` as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string utf8_text(const std::string& bytes);

namespace detail {

// Calls running now (tests only).
int powerbi_calls_running();

}  // namespace detail

}  // namespace quorvel::routing
