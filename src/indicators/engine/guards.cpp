/*
 * Judges a request by its path, the process mode and its JSON body, and gives back a refusal, or
 * nothing when it may go on. The path test is the pivot: the mode refusal sets it against the
 * mode, and a timeout is read from the body only behind it. The payload rule looks at the body
 * alone, so its caller has to know the route. No function keeps state from one request to the
 * next, and only the one that sets the timeout touches a database.
 */
#include "indicators/engine/guards.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/json.hpp"
#include "platform/ascii.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

using ascii::trim;

// A missing key and a falsy value both give "", so callers test a single case; a number such as 7
// comes back as its JSON text "7".
std::string text_of(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !json::truthy(*it)) return "";
  if (it->is_string()) return it->get<std::string>();
  return json::dumps(*it);
}

bool truthy_key(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && json::truthy(*it);
}

// The whole number of a timeout value, saturated far above the upper bound;
// none when the value cannot be read as one.
std::optional<std::int64_t> whole_number(const ordered_json& v) {
  // The cap, 864000000, lies above the accepted maximum, so a saturated value still ends at that
  // maximum, and n * 10 + 9 stays far inside 64 bits.
  constexpr std::int64_t big = MAX_REQUEST_STATEMENT_TIMEOUT_MS * 10;
  if (!json::truthy(v)) return 0;
  if (v.is_boolean()) return 1;
  // Tested before is_number_integer, which is also true for unsigned values: one above the signed
  // range would turn negative there.
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), big));
  if (v.is_number_integer()) return std::clamp<std::int64_t>(v.get<std::int64_t>(), -big, big);
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // NaN would pass through the clamp unchanged and has no defined conversion to an integer;
    // infinities end at the cap.
    if (std::isnan(d)) return std::nullopt;
    return static_cast<std::int64_t>(std::clamp<double>(d, -static_cast<double>(big), static_cast<double>(big)));
  }
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    std::int64_t n = 0;
    for (; i < s.size(); ++i) {
      // An underscore is skipped only right before a digit: "1_500" gives 1500, "1__5" gives none.
      if (s[i] == '_' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) continue;
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      n = std::min<std::int64_t>(n * 10 + (s[i] - '0'), big);
    }
    return negative ? -n : n;
  }
  return std::nullopt;
}

}  // namespace

const std::set<std::string, std::less<>>& SCHEDULER_ALLOWED_ACTIONS() {
  static const std::set<std::string, std::less<>> v = {"abandonar_carga_completa", "gerar_indicador"};
  return v;
}

bool is_public_mode(std::string_view mode) { return mode == "public" || mode == "site"; }
bool is_scheduler_mode(std::string_view mode) { return mode == "carga" || mode == "scheduler"; }

bool is_scheduler_route(const http::Request& request) {
  std::string_view path = request.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.size() >= SCHEDULER_ROUTE_SUFFIX.size() &&
         path.substr(path.size() - SCHEDULER_ROUTE_SUFFIX.size()) == SCHEDULER_ROUTE_SUFFIX;
}

// A mode that is neither public nor scheduler is refused nothing: it serves both kinds of route.
std::optional<http::Response> mode_rejection_response(const http::Request& request, std::string_view app_mode) {
  const bool scheduler_route = is_scheduler_route(request);
  if (is_public_mode(app_mode) && scheduler_route)
    return http::Response::json(
        {{"status", false}, {"message", "Endpoint de carga agendada indisponivel neste servico."}}, 404);
  if (is_scheduler_mode(app_mode) && !scheduler_route)
    return http::Response::json(
        {{"status", false}, {"message", "Endpoint publico indisponivel neste servico de carga."}}, 404);
  return std::nullopt;
}

std::optional<std::string> scheduler_payload_rejection(const ordered_json& input_data) {
  if (!input_data.is_object()) return "Apenas cargas de dashboard sao permitidas no endpoint de carga agendada.";
  const std::string action = trim(text_of(input_data, "action"));
  if (!action.empty() && !SCHEDULER_ALLOWED_ACTIONS().count(action))
    return "Ações de consulta do painel nao sao permitidas no endpoint de carga agendada.";
  // An allowed action settles the matter; `origem` and `page_cache` are not looked at.
  if (!action.empty()) return std::nullopt;
  auto origem = input_data.find("origem");
  if (origem == input_data.end() || !origem->is_string() || origem->get<std::string>() != "dashboard")
    return "Apenas cargas de dashboard sao permitidas no endpoint de carga agendada.";
  auto page_cache = input_data.find("page_cache");
  // Only a JSON true asks for the page cache; 1 or "true" goes on as an ordinary dashboard load.
  if (page_cache == input_data.end() || !page_cache->is_boolean() || !page_cache->get<bool>()) return std::nullopt;
  std::string report = text_of(input_data, "report");
  std::transform(report.begin(), report.end(), report.begin(), [](unsigned char c) { return std::tolower(c); });
  if (report == "geral" || report == "resumo") return std::nullopt;
  // With page_cache true, a report "C1" needs one of these flags, while "Geral" has already passed
  // in lower case.
  if (truthy_key(input_data, "force_dashboard_cache_rebuild") || truthy_key(input_data, "warm_dashboard_cache"))
    return std::nullopt;
  return "Consultas de cache do painel devem usar o endpoint publico.";
}

std::int64_t request_statement_timeout_ms(const http::Request& request, const ordered_json& input_data) {
  if (!is_scheduler_route(request) || !input_data.is_object()) return 0;
  auto it = input_data.find("statement_timeout_ms");
  if (it == input_data.end()) return 0;
  auto n = whole_number(*it);
  if (!n || *n <= 0) return 0;
  // 500 is raised to 1000, 2500 stays, and 999999999 arrives saturated as 864000000 and is cut to
  // 86400000.
  return std::max(MIN_REQUEST_STATEMENT_TIMEOUT_MS, std::min(*n, MAX_REQUEST_STATEMENT_TIMEOUT_MS));
}

// With 0 the connection keeps the setting it has. The bare number is in milliseconds, and this SET
// outlasts the transaction unless that is rolled back.
void apply_request_statement_timeout(db::Cursor& cur, std::int64_t timeout_ms) {
  if (timeout_ms <= 0) return;
  // A whole number written into the statement: no outside text reaches the SQL.
  cur.execute("SET statement_timeout = " + std::to_string(timeout_ms));
}

}  // namespace quorvel::indicators
