#include "routing/public_base.hpp"

#include "auth/client_address.hpp"

#include <cctype>
#include <cstdlib>

namespace quorvel::routing {

namespace {

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string first_item(std::string_view value) { return trim(value.substr(0, value.find(','))); }

// Whether a bracketed authority is well formed (balanced, an IPv6 literal inside).
bool authority_parses(const std::string& authority) {
  const auto open = authority.find('[');
  const auto close = authority.find(']');
  if (open == std::string::npos && close == std::string::npos) return true;
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (authority.find('[', open + 1) != std::string::npos || authority.find(']', close + 1) != std::string::npos) {
    return false;
  }
  const std::string inside = authority.substr(open + 1, close - open - 1);
  if (inside.find(':') == std::string::npos) return false;
  for (char c : inside) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  const std::string after = authority.substr(close + 1);
  return after.empty() || after[0] == ':';
}

}  // namespace

std::string clean_base_url(std::string_view value) {
  std::string text = trim(value);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return "";
  if (text.find('\r') != std::string::npos || text.find('\n') != std::string::npos) return "";
  const auto colon = text.find("://");
  if (colon == std::string::npos) return "";
  const std::string scheme = lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return "";
  const std::string rest = text.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, end);
  if (authority.empty() || !authority_parses(authority)) return "";
  if (end != std::string::npos && rest.find_first_of("?#", end) != std::string::npos) return "";
  return text;
}

std::string forwarded_origin(const http::Request& request) {
  // The proxy headers are believed only from a trusted proxy (loopback by
  // default); from anyone else the request's own Host stands.
  const bool proxied = auth::trusted_proxy(request.peer_address);
  auto header = [&](const char* name) { return proxied ? std::string(request.header(name).value_or("")) : std::string(); };
  std::string fwd_proto, fwd_host;
  const std::string forwarded = header("forwarded");
  const std::string element = forwarded.substr(0, forwarded.find(','));
  std::size_t start = 0;
  while (start <= element.size()) {
    const auto semi = element.find(';', start);
    const std::string piece = element.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    const auto eq = piece.find('=');
    if (eq != std::string::npos) {
      const std::string name = lower(trim(piece.substr(0, eq)));
      std::string v = trim(piece.substr(eq + 1));
      while (!v.empty() && v.front() == '"') v.erase(0, 1);
      while (!v.empty() && v.back() == '"') v.pop_back();
      if (name == "proto") fwd_proto = v;
      if (name == "host") fwd_host = v;
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  std::string scheme = first_item(header("x-forwarded-proto"));
  if (scheme.empty()) scheme = fwd_proto;
  if (scheme.empty()) scheme = "http";  // this server speaks plain HTTP behind its proxy
  scheme = lower(scheme);
  std::string host = first_item(header("x-forwarded-host"));
  if (host.empty()) host = fwd_host;
  if (host.empty()) host = std::string(request.header("host").value_or(""));
  if ((scheme != "http" && scheme != "https") || host.empty() || host.find_first_of("/\\\r\n") != std::string::npos) {
    return "";
  }
  const std::string port = first_item(header("x-forwarded-port"));
  bool numeric = !port.empty();
  for (char c : port) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
  if (numeric && host.find(':') == std::string::npos && !(scheme == "https" && port == "443") &&
      !(scheme == "http" && port == "80")) {
    host += ":" + port;
  }
  std::string out = scheme + "://" + host;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string public_base_url_from_request(const http::Request& request) {
  const char* configured = std::getenv("QUORVEL_PUBLIC_BASE_URL");
  const std::string base = clean_base_url(configured ? configured : "");
  if (!base.empty()) return base;
  return forwarded_origin(request);
}

std::string request_origin(const http::Request& request) {
  return clean_base_url("http://" + std::string(request.header("host").value_or("")));
}

}  // namespace quorvel::routing
