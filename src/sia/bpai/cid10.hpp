// CID-10 links fed from outside: the normalisers shared by the ingest and by
// the application of links, the ingest that saves a batch whole or not at
// all (each link names its client, by base, and one of its health units),
// and the routes with their guard
// (rate per client address, the ingest token, JSON content type, body size,
// shape, item count). Without a configured token the ingest refuses every post.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::sia {

std::string normalizar_cliente_vinculo(const nlohmann::ordered_json& value);
std::string normalizar_profissional_lookup(const nlohmann::ordered_json& value);
// (received form, at most 20 characters; normalised code or "").
std::pair<std::string, std::string> normalizar_cid10_recebido(const nlohmann::ordered_json& value);
// YYYYMMDD of a compact date; common::InvalidValue for anything else.
std::string raw_yyyymmdd_to_date(const nlohmann::ordered_json& value);

// The ingest on an already guarded request: the JSON body, one object or a
// list. Refusals are common::HttpError; a database failure answers 500.
http::Response receber_bpai_cid10(http::Request& request);

struct Cid10Limits {
  long long max_bytes = 131072;
  long long max_items = 100;
  long long rate_per_minute = 240;
  std::string token;  // the caller must send it; none configured: every post is refused
};

inline constexpr const char* TOKEN_CID10_INVALIDO = "Token do CID-10 BPA-I inválido.";
// Read once from QUORVEL_BPAI_CID10_MAX_BYTES, _MAX_ITEMS,
// _RATE_LIMIT_PER_MINUTE (empty: default; below the floor: the floor) and
// QUORVEL_V2_BPAI_CID10_TOKEN.
const Cid10Limits& cid10_limits();
Cid10Limits cid10_limits_from_env();

void _guard_bpai_cid10_ingest(http::Request& request, const Cid10Limits& limits = cid10_limits());

http::Response bpai_cid10_status(http::Request& request);
http::Response bpai_cid10_prefixed(http::Request& request);

namespace detail {
// Forgets the calls the rate limit has seen (tests).
void reset_cid10_rate();
// Replaces the limits read at start (tests, before any request).
void set_cid10_limits(const Cid10Limits& limits);
}  // namespace detail

}  // namespace quorvel::sia
