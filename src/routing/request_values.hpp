// What the handlers of every route family share to read a request and
// answer it: the JSON answer, the JSON error answer, the merged request
// values, bounded paging values, the client address and an in-memory
// sliding-window rate limit.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::routing {

using json = nlohmann::ordered_json;

inline constexpr const char* PEDIDO_MUITO_GRANDE = "Pedido muito grande.";
inline constexpr const char* MUITAS_REQUISICOES = "Muitas requisições em pouco tempo.";
// A JSON body read as request values holds at most this many bytes (413
// beyond); a URL-encoded or multipart body at most this many fields.
inline constexpr std::size_t JSON_VALUES_MAX_BYTES = 1u << 20;
inline constexpr std::size_t FORM_VALUES_MAX_FIELDS = 1000;
// A request value that a redirect carries back in its Location (a client's
// alias or base, a name the list was filtered by) is echoed only up to this
// many bytes; a longer one is left out of the redirect. An alias is a
// municipality's short name and a base a PostgreSQL identifier (63 bytes at
// most); 200 bytes, at most 600 once percent-encoded, keep the Location far
// inside the 4 to 8 KiB a reverse proxy in front takes for a whole header.
inline constexpr std::size_t LOCATION_VALUE_MAX_BYTES = 200;
// A query string passed on whole into a Location (already percent-encoded)
// holds at most this many bytes; a longer one is left out. The system's own
// page addresses stay well under it.
inline constexpr std::size_t LOCATION_QUERY_MAX_BYTES = 2048;
// Whether `value` may be echoed into a Location (LOCATION_VALUE_MAX_BYTES).
inline bool echoable_in_location(std::string_view value) { return value.size() <= LOCATION_VALUE_MAX_BYTES; }

// Compact UTF-8 JSON ("," and ":" without blanks, non-ASCII as itself),
// content type application/json. A float that is not finite cannot be
// written: std::invalid_argument.
http::Response _json(const json& payload, int status_code = 200);
// {"status": "erro", "mensagem": message}.
http::Response _json_error(const std::string& message, int status_code = 400);

// The query values, then, for POST, PUT and PATCH, the members of a JSON
// object body (content type holding "application/json", as written) or the
// fields of a URL-encoded or multipart form, each replacing a query value of
// the same name (a repeated name keeps its last value). A JSON body that is
// not an object or cannot be parsed (nesting deeper than 64 included) adds
// nothing; uploaded files are not values. Refusals (common::HttpError): 413
// "Pedido muito grande." for a JSON body over 1 MiB or a form of more than
// 1,000 fields; 400 for a malformed multipart body.
json _request_values(http::Request& request);
// The fields of the form body alone, in order (Params::get gives a repeated
// field's last value): those of a URL-encoded body or the text parts of a
// multipart one. A body of any other type (JSON) gives none, and the query
// string is never read. Bounds and refusals as _request_values gives them.
http::Params _form_fields(const http::Request& request);

inline constexpr const char* PARAMETROS_INVALIDOS = "Parâmetros inválidos.";
// For a route that replaces a set of stored rows, so that an unreadable body
// never reads as "no rows": unless the body is a JSON object (within the
// parser's depth bound), an http::Refusal 400 "Parâmetros inválidos." (the
// route's JSON refusal). Only a body sent as JSON is checked, or any body
// when `json_only`.
void require_readable_body(const http::Request& request, bool json_only = false);

// (limit, offset) of a payload: limit from `limit` (missing or empty: 100)
// within 1..5000, offset from `offset` (missing or empty: 0) at least 0.
// Floats are cut toward zero; a text must be an optionally signed integer.
// common::InvalidValue for anything else.
std::pair<long long, long long> _safe_limit_offset(const json& payload);

// The client address (the peer, or the forwarded address when the peer is a
// trusted proxy); "unknown" without a peer.
std::string _request_ip(const http::Request& request);

// Readings of the monotonic clock per key, for _enforce_simple_rate. Safe
// to share between threads; emptied buckets are swept once the map passes
// SWEEP_AT keys, and new keys are refused while it still holds MAX_KEYS.
class RateBuckets {
public:
  static constexpr std::size_t SWEEP_AT = 10000;
  static constexpr std::size_t MAX_KEYS = 100000;

  // False (and nothing recorded) when `key` already has `limit` readings in
  // the last `window_seconds` (a reading exactly that old still counts).
  bool admit(const std::string& key, long long limit, double window_seconds, double now);
  std::size_t size() const;

private:
  void sweep(double cutoff);
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::deque<double>> buckets_;
};

// Seconds of the monotonic clock.
double monotonic_seconds();

// common::HttpError 429 "Muitas requisições em pouco tempo." when `key` is
// over its limit; otherwise records the call.
void _enforce_simple_rate(RateBuckets& buckets, const std::string& key, long long limit,
                          double window_seconds = 60, std::optional<double> now = std::nullopt);

}  // namespace quorvel::routing
