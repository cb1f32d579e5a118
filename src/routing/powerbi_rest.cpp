/*
 * Makes the outbound HTTP calls to the Power BI login and API hosts. Both kinds of call are built
 * by one helper that sets time and size limits, and both take a slot from a process-wide counter
 * before sending. With no slot free they do not wait: the JSON call returns status 0 with a
 * message, while the token request throws. The host addresses can be replaced through the
 * environment, but only by loopback ones.
 */
#include "routing/powerbi_rest.hpp"

#include <atomic>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "common/text.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"

namespace quorvel::routing {

namespace {

using namespace std::chrono_literals;

// Counts the calls in progress across all threads; only CallSlot changes it.
std::atomic<int> g_running{0};

// One outbound call slot; `held` is false when the limit was reached.
class CallSlot {
public:
  CallSlot() {
    int now = g_running.load();
    while (now < POWERBI_MAX_CALLS) {
      // A failed exchange reloads the current count into `now`, so the limit is tested again
      // before the next try and two threads cannot both take the last slot.
      if (g_running.compare_exchange_weak(now, now + 1)) {
        held_ = true;
        return;
      }
    }
  }
  ~CallSlot() {
    // An object that got no slot must not lower the count, or the limit would drift upwards.
    if (held_) g_running.fetch_sub(1);
  }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  bool held() const { return held_; }

private:
  bool held_ = false;
};

bool loopback_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string s = ascii::lower(url.substr(0, scheme));
  if (s != "http" && s != "https") return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    // Brackets are removed and the port ignored, so "[::1]:8080" gives "::1".
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  host = ascii::lower(host);
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Unset or empty falls back silently, a refused address with a warning. Trailing slashes are cut
// because callers append paths that begin with "/".
std::string host_setting(const char* name, const char* fallback) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return fallback;
  std::string value = ascii::trim(raw);
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (!loopback_url(value)) {
    spdlog::warn("{} ignorado: so enderecos locais substituem o endereco publico.", name);
    return fallback;
  }
  return value;
}

http_client::Request outbound(std::string method, std::string url) {
  http_client::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = POWERBI_NETWORK_WAIT;
  r.stall_timeout = POWERBI_NETWORK_WAIT;
  r.timeout = POWERBI_CALL_MOST;
  r.max_response_bytes = POWERBI_MAX_ANSWER_BYTES;
  return r;
}

bool has_header(const http_client::HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (http::iequals(k, name)) return true;
  }
  return false;
}

// The body decoded as UTF-8 (invalid sequences replaced) and read as JSON.
json answer_payload(const std::string& body) {
  // An empty body becomes an empty object, and a body that is not JSON becomes a string, so
  // callers must test for an object before reading members.
  if (body.empty()) return json::object();
  std::string text = utf8_text(body);
  if (auto parsed = quorvel::json::parse_bounded(text)) return *parsed;
  return text;
}

// name=value of a form body: a blank as "+", every other byte outside
// letters, digits and "_.-~" as "%XX".
std::string form_field(std::string_view name, std::string_view value) {
  auto encode = [](std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
      const auto blank = text.find(' ', start);
      // The text is encoded piece by piece between blanks: "a b&c" gives "a+b%26c".
      out += http::percent_encode(text.substr(start, blank == std::string_view::npos ? blank : blank - start));
      if (blank == std::string_view::npos) return out;
      out += '+';
      start = blank + 1;
    }
  };
  return encode(name) + "=" + encode(value);
}

}  // namespace

std::string utf8_text(const std::string& bytes) {
  // The JSON writer replaces invalid sequences; reading its text back gives them decoded.
  return quorvel::json::parse_or_throw(quorvel::json::dumps(json(bytes))).get<std::string>();
}

std::string powerbi_login_url() { return host_setting("QUORVEL_V2_POWERBI_LOGIN_URL", POWERBI_LOGIN_URL); }
std::string powerbi_api_url() { return host_setting("QUORVEL_V2_POWERBI_API_URL", POWERBI_API_URL); }

// With `encode_slash`, "a/b" becomes "a%2Fb" and stays one path segment; without it the slash is
// kept and the parts around it are encoded separately.
std::string path_segment(std::string_view text, bool encode_slash) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto slash = encode_slash ? std::string_view::npos : text.find('/', start);
    out += http::percent_encode(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::pair<long, json> _powerbi_http_json(const std::string& url, const std::string& method,
                                         const http_client::HeaderList& headers, const json& payload) {
  http_client::Request request = outbound(method, url);
  request.headers = headers;
  // A null payload sends no body, as for the GET listing. Otherwise the JSON is written in pure
  // ASCII, with invalid UTF-8 replaced instead of throwing.
  if (!payload.is_null()) {
    request.body = payload.dump(-1, ' ', true, json::error_handler_t::replace);
    if (!has_header(request.headers, "content-type")) request.headers.emplace_back("Content-Type", "application/json");
  }
  // The slot is held until the function returns, so it covers the whole exchange and is also
  // released when an exception leaves.
  CallSlot slot;
  if (!slot.held()) return {0, json(POWERBI_LIMITE_CHAMADAS)};
  try {
    http_client::Response answer = http_client::send(request);
    return {answer.status, answer_payload(answer.body)};
  } catch (const http_client::Error& e) {
    // An error marked as delivered goes on to the caller; any other becomes status 0 with its
    // text, which a test for status 200 treats like a refusal.
    if (e.delivered()) throw;
    return {0, json(std::string(e.what()))};
  }
}

std::string _powerbi_detail(const json& payload) {
  if (payload.is_structured()) return quorvel::json::dumps(payload);
  if (!quorvel::json::truthy(payload)) return "";
  return common::to_text(payload);
}

std::string _powerbi_expiration_br(const settings::Value& value) {
  settings::FormatOptions options;
  // A time without a zone is read as UTC before it is converted for display.
  options.naive_timezone = "UTC";
  return settings::format_local_datetime(value, "%d/%m/%Y %Hh%M", options);
}

http_client::Response powerbi_token_request(const std::string& tenant, const std::string& client_id,
                                            const std::string& client_secret, bool encode_slash) {
  http_client::Request request =
      outbound("POST", powerbi_login_url() + "/" + path_segment(tenant, encode_slash) + "/oauth2/v2.0/token");
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_field("grant_type", "client_credentials") + "&" + form_field("client_id", client_id) + "&" +
                 form_field("client_secret", client_secret) + "&" + form_field("scope", POWERBI_SCOPE);
  CallSlot slot;
  // There is no status pair to return here, so a reached limit is raised as the client's own error
  // type and callers can handle it like a failed send.
  if (!slot.held()) throw http_client::Error(POWERBI_LIMITE_CHAMADAS);
  return http_client::send(request);
}

namespace detail {

int powerbi_calls_running() { return g_running.load(); }

}  // namespace detail

}  // namespace quorvel::routing
