/*
 * Opens the e-SUS database of an integration from its stored JDBC address. _connect_esus checks
 * the credentials, has _parse_jdbc_postgres_url take the address apart and passes the pieces to
 * the PEC layer as settings. The parser cuts from the outside in: prefix, fragment, query, path,
 * then the authority with host and port. An address that does not fit raises an exception before a
 * connection is requested.
 */
#include "messaging/runtime/esus_connection.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/user_error.hpp"
#include "messaging/runtime/values.hpp"
#include "pec/pool.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PREFIX = "jdbc:postgresql://";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct Authority {
  std::string host;
  std::string port;  // as written
};

// userinfo@host:port, the host possibly a bracketed IPv6 address.
Authority split_authority(const std::string& authority) {
  // The last '@' ends the user part, which is dropped: "user@db:5433" leaves host "db" and port
  // "5433".
  const size_t at = authority.rfind('@');
  const std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
  Authority out;
  // Brackets are needed because an IPv6 address has colons of its own: "[::1]:5433" gives host
  // "::1" and port "5433". inet_pton checks the inner text, and after the bracket only a port or
  // nothing may follow.
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string::npos) throw common::InvalidValue("Endereco IPv6 invalido na URL JDBC do e-SUS.");
    out.host = hostport.substr(1, close - 1);
    in6_addr probe{};
    if (inet_pton(AF_INET6, out.host.c_str(), &probe) != 1)
      throw common::InvalidValue("Endereco IPv6 invalido na URL JDBC do e-SUS.");
    const std::string rest = hostport.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') out.port = rest.substr(1);
    else if (!rest.empty()) throw common::InvalidValue("Endereco invalido na URL JDBC do e-SUS.");
    return out;
  }
  if (hostport.find(']') != std::string::npos) throw common::InvalidValue("Endereco IPv6 invalido na URL JDBC do e-SUS.");
  const size_t colon = hostport.rfind(':');
  out.host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
  if (colon != std::string::npos) out.port = hostport.substr(colon + 1);
  return out;
}

// An empty port and port 0 both mean 5432.
int port_of(const std::string& written) {
  if (written.empty()) return 5432;
  // The limit of five digits keeps std::stoi from overflowing; what it lets through, such as
  // 70000, is caught by the range test below. Signs and spaces are refused as non-digits.
  if (written.size() > 5 || !std::all_of(written.begin(), written.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw common::InvalidValue("Porta invalida na URL JDBC do e-SUS.");
  const int port = std::stoi(written);
  if (port > 65535) throw common::InvalidValue("Porta fora do intervalo na URL JDBC do e-SUS.");
  return port == 0 ? 5432 : port;
}

}  // namespace

JdbcAddress _parse_jdbc_postgres_url(const json& jdbc_url) {
  const std::string text = _safe(jdbc_url);
  if (text.rfind(PREFIX, 0) != 0) throw common::UserError("URL JDBC invalida. Use jdbc:postgresql://host:porta/banco");
  std::string rest = text.substr(std::string(PREFIX).size());
  // The fragment goes first, so a '?' behind a '#' is not taken for the start of the query.
  if (const size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  std::string query;
  if (const size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  const size_t slash = rest.find('/');
  const std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  const Authority parts = split_authority(authority);
  JdbcAddress out;
  out.host = lower(parts.host);
  if (out.host.empty()) throw common::UserError("Host nao identificado na URL JDBC do e-SUS.");
  // Skips every leading slash, so "//pec" gives "pec". For a path of slashes only,
  // find_first_not_of returns npos, and min() turns that into the length, which yields an empty
  // name instead of an out-of-range throw.
  out.dbname = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  if (out.dbname.empty()) throw common::UserError("Banco nao identificado na URL JDBC do e-SUS.");
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const size_t amp = query.find('&', start);
    const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    // Splits at the first '=', so a value may contain more of them. A piece without '=' is
    // ignored, a repeated key keeps its last value, and nothing is percent-decoded: "a=1&b&a=2"
    // leaves only a = "2".
    if (const size_t eq = piece.find('='); eq != std::string::npos) out.params[piece.substr(0, eq)] = piece.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  // Read last, so a missing host or database is reported before a bad port.
  out.port = port_of(parts.port);
  return out;
}

std::unique_ptr<pec::Emprestada> _connect_esus(const Integration& integration) {
  // The password is not tested here, so a blank one is passed on as it is.
  if (_is_blank(json(integration.esus_url)) || _is_blank(json(integration.esus_user)))
    throw common::UserError("Credenciais e-SUS incompletas.");
  const JdbcAddress address = _parse_jdbc_postgres_url(json(integration.esus_url));
  const auto ssl = address.params.find("sslmode");
  const pec::Registro settings{
      {"host", address.host},
      {"port", address.port},
      {"dbname", address.dbname},
      {"username", integration.esus_user},
      {"password", integration.esus_password},
      {"sslmode", ssl != address.params.end() && !ssl->second.empty() ? ssl->second : "prefer"},
  };
  // Integrations without a client_base are known to the PEC layer by their own name.
  const std::string base = integration.client_base.empty() ? integration.name : integration.client_base;
  return pec::abrir(base, settings, "whatsapp");
}

}  // namespace quorvel::messaging
