#include "routing/request_values.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "auth/client_address.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "platform/json.hpp"
#include "platform/json_reserve.hpp"
#include "platform/multipart.hpp"

namespace quorvel::routing {

namespace {

void require_finite(const json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    throw std::invalid_argument("Valor numerico nao finito nao pode ser escrito em JSON.");
  }
  if (value.is_structured()) {
    for (const auto& item : value) require_finite(item);
  }
}

// An integer read as the paging values read it; none when it cannot be.
std::optional<long long> paging_integer(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return std::numeric_limits<long long>::max();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    if (auto n = common::whole_number(value)) return n;
    // A run of digits too long for 64 bits still names a (huge) integer.
    const std::string t = common::strip(value.get<std::string>());
    if (!common::integer_text(t)) return std::nullopt;
    return t[0] == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  }
  return std::nullopt;
}

long long read_paging(const json& payload, const char* key, long long fallback) {
  if (quorvel::json::is_missing(payload, key)) return fallback;
  auto n = paging_integer(payload[key]);
  if (!n) throw common::InvalidValue(std::string("Valor numerico invalido para ") + key + ".");
  return *n;
}

common::HttpError too_large() { return common::HttpError(413, PEDIDO_MUITO_GRANDE); }

// The text parts of a multipart body, in order (uploaded files left out).
http::Params multipart_fields(const http::Request& request, const std::string& type) {
  http::MultipartLimits limits;
  limits.max_parts = FORM_VALUES_MAX_FIELDS;
  std::vector<http::MultipartPart> parts;
  try {
    parts = http::parse_multipart(request.body, type, limits);
  } catch (const http::Refusal& refusal) {
    throw common::HttpError(refusal.status(), std::string(refusal.what()));
  }
  http::Params fields;
  for (auto& part : parts) {
    if (!part.is_file()) fields.add(std::move(part.name), std::move(part.data));
  }
  return fields;
}

// The fields of a URL-encoded body, counted before any is built.
http::Params url_encoded_fields(const http::Request& request) {
  try {
    return request.form(FORM_VALUES_MAX_FIELDS);
  } catch (const http::TooManyFormFields&) {
    throw too_large();
  }
}

}  // namespace

http::Response _json(const json& payload, int status_code) {
  require_finite(payload);
  http::Response r;
  r.status = status_code;
  r.headers.set("content-type", "application/json");
  r.body = quorvel::json::dumps(payload, ",", ":");
  return r;
}

http::Response _json_error(const std::string& message, int status_code) {
  return _json(json{{"status", "erro"}, {"mensagem", message}}, status_code);
}

json _request_values(http::Request& request) {
  json values = json::object();
  for (const auto& [k, v] : request.query) values[k] = v;
  if (request.method != "POST" && request.method != "PUT" && request.method != "PATCH") return values;

  const std::string type = request.headers.value("content-type");
  if (type.find("application/json") != std::string::npos) {
    if (request.body.size() > JSON_VALUES_MAX_BYTES) throw too_large();
    auto parsed = quorvel::json::parse_bounded(request.body);
    if (parsed && parsed->is_object()) quorvel::json::assign_members(values, std::move(*parsed));
    return values;
  }
  if (http::is_multipart(type)) {
    for (auto& [name, value] : multipart_fields(request, type).take()) values[name] = std::move(value);
    return values;
  }
  return http::form_record(url_encoded_fields(request), http::RepeatedField::last_value, std::move(values));
}

http::Params _form_fields(const http::Request& request) {
  const std::string type = request.headers.value("content-type");
  if (http::is_multipart(type)) return multipart_fields(request, type);
  return url_encoded_fields(request);
}

void require_readable_body(const http::Request& request, bool json_only) {
  if (!json_only && request.headers.value("content-type").find("application/json") == std::string::npos) return;
  const auto parsed = quorvel::json::parse_bounded(request.body);
  if (!parsed || !parsed->is_object()) throw http::Refusal(PARAMETROS_INVALIDOS, 400);
}

std::pair<long long, long long> _safe_limit_offset(const json& payload) {
  long long limit = read_paging(payload, "limit", 100);
  limit = std::max(1LL, std::min(limit, 5000LL));
  const long long offset = std::max(0LL, read_paging(payload, "offset", 0));
  return {limit, offset};
}

std::string _request_ip(const http::Request& request) {
  std::string address = auth::client_address(request);
  return address.empty() ? "unknown" : address;
}

bool RateBuckets::admit(const std::string& key, long long limit, double window_seconds, double now) {
  const double cutoff = now - window_seconds;
  std::lock_guard guard(lock_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= SWEEP_AT) sweep(cutoff);
    if (buckets_.size() >= MAX_KEYS) return false;
    it = buckets_.emplace(key, std::deque<double>()).first;
  }
  auto& bucket = it->second;
  while (!bucket.empty() && bucket.front() < cutoff) bucket.pop_front();
  if (static_cast<long long>(bucket.size()) >= limit) return false;
  bucket.push_back(now);
  return true;
}

void RateBuckets::sweep(double cutoff) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    auto& bucket = it->second;
    while (!bucket.empty() && bucket.front() < cutoff) bucket.pop_front();
    it = bucket.empty() ? buckets_.erase(it) : std::next(it);
  }
}

std::size_t RateBuckets::size() const {
  std::lock_guard guard(lock_);
  return buckets_.size();
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void _enforce_simple_rate(RateBuckets& buckets, const std::string& key, long long limit, double window_seconds,
                          std::optional<double> now) {
  if (!buckets.admit(key, limit, window_seconds, now ? *now : monotonic_seconds())) {
    throw common::HttpError(429, MUITAS_REQUISICOES);
  }
}

}  // namespace quorvel::routing
