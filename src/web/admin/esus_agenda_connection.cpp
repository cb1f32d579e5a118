/*
 * Turns the JDBC address stored in a messaging integration into checked PEC settings, and borrows
 * a pooled session or takes a queue place for the same client. _connect_esus_wpp goes through
 * _esus_wpp_settings to _parse_jdbc_postgres_url, whose helpers split the text into host, port,
 * database and parameters. Parsing throws common::UserError at the first bad part, so no session
 * is asked for with an address that failed a check. Session and queue place take their client base
 * and pool module from the same two helpers, which keeps them matched.
 */
#include "web/admin/esus_agenda_connection.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "common/user_error.hpp"
#include "pec/pool.hpp"
#include "platform/ascii.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PREFIX = "jdbc:postgresql://";
constexpr const char* FORMATO = "URL JDBC invalida. Use o formato: jdbc:postgresql://host:porta/banco";
constexpr const char* SEM_HOST = "Não foi possível identificar o host na URL JDBC do e-SUS.";
constexpr const char* SEM_BANCO = "Não foi possível identificar o nome do banco na URL JDBC do e-SUS.";
constexpr const char* PORTA = "Porta invalida na URL JDBC do e-SUS.";

std::string text_of(const json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: "+" is a space, %XX a byte; a broken escape stays as written.
std::string form_decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For %2F this gives 2 * 16 + 15 = 47, the slash. The bound on i + 2 keeps a % within the
      // last two characters from reading past the end; it is copied as written.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An empty host passes here, since all_of is true for an empty range; _parse_jdbc_postgres_url
// refuses it later.
bool dns_name(const std::string& host) {
  if (host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

bool ipv6_literal(const std::string& host) {
  in6_addr probe{};
  return inet_pton(AF_INET6, host.c_str(), &probe) == 1;
}

// The port as written after the host: empty or 0 gives 5432.
int port_of(const std::string& written) {
  if (written.empty()) return 5432;
  // At most five digits reach std::stoi, so the number cannot exceed 99999 or overflow; 65536 to
  // 99999 are then refused by the range check below.
  if (written.size() > 5 ||
      !std::all_of(written.begin(), written.end(), [](unsigned char c) { return std::isdigit(c); })) {
    throw common::UserError(PORTA);
  }
  const int port = std::stoi(written);
  if (port > 65535) throw common::UserError(PORTA);
  return port == 0 ? 5432 : port;
}

struct Authority {
  std::string host, port;
};

// [userinfo@]host[:port]; the user information is dropped.
Authority split_authority(const std::string& netloc) {
  // Searching from the right drops user information that itself contains an @: a@b@host leaves
  // host.
  const std::size_t at = netloc.rfind('@');
  const std::string hostport = at == std::string::npos ? netloc : netloc.substr(at + 1);
  Authority out;
  // An IPv6 address has colons of its own, so the brackets decide where it ends: [::1]:5433 gives
  // host ::1 and port 5433. Empty brackets get through and are refused by the caller as a missing
  // host.
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string::npos) throw common::UserError(SEM_HOST);
    out.host = hostport.substr(1, close - 1);
    const std::string rest = hostport.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') throw common::UserError(SEM_HOST);
    if (!rest.empty()) out.port = rest.substr(1);
    if (!out.host.empty() && !ipv6_literal(out.host)) throw common::UserError(SEM_HOST);
    return out;
  }
  const std::size_t colon = hostport.rfind(':');
  out.host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
  if (colon != std::string::npos) out.port = hostport.substr(colon + 1);
  // An IPv6 address without brackets is refused here: the split at the last colon leaves an
  // earlier colon in the host, which dns_name does not accept.
  if (!dns_name(out.host)) throw common::UserError(SEM_HOST);
  return out;
}

std::string first_filled(const json& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const std::string v = record.is_object() && record.contains(key) ? ascii::trim(text_of(record[key])) : "";
    if (!v.empty()) return v;
  }
  return "";
}

// The client the integration's PEC sessions are borrowed for.
std::string client_base_of(const json& integration) {
  const std::string base = first_filled(integration, {"client_base", "base", "cliente", "name"});
  if (base.empty()) throw common::UserError("Cliente/base nao identificado para conectar ao e-SUS.");
  return base;
}

// The pool module a caller's module borrows under.
std::string pool_module(const std::string& module) {
  return module == "esus_sisreg" ? "esus_sisreg_relatorio" : module;
}

}  // namespace

JdbcPostgresUrl _parse_jdbc_postgres_url(const json& url) {
  const std::string text = ascii::trim(text_of(url));
  if (text.rfind(PREFIX, 0) != 0) throw common::UserError(FORMATO);
  std::string rest = text.substr(std::string(PREFIX).size());
  if (const std::size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  std::string query;
  if (const std::size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  const std::size_t slash = rest.find('/');
  const std::string netloc = slash == std::string::npos ? rest : rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  const Authority parts = split_authority(netloc);
  JdbcPostgresUrl out;
  out.host = ascii::lower(parts.host);
  if (out.host.empty()) throw common::UserError(SEM_HOST);
  // Leading slashes are skipped. When the path is empty or only slashes, find_first_not_of gives
  // npos, and std::min turns that into the path's length, so substr yields an empty name instead
  // of throwing.
  out.dbname = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  if (out.dbname.empty()) throw common::UserError(SEM_BANCO);
  // The port is read last: a missing host or database is told first.
  out.port = port_of(parts.port);
  std::size_t start = 0;
  // Pieces without = or with an empty value are skipped, and a repeated name keeps its last
  // non-empty value. A trailing & puts start at query.size(), where substr is still valid and
  // gives an empty piece.
  while (!query.empty() && start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (const std::size_t eq = piece.find('='); eq != std::string::npos) {
      const std::string value = form_decoded(piece.substr(eq + 1));
      if (!value.empty()) out.params[form_decoded(piece.substr(0, eq))] = value;
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

json _esus_wpp_settings(const json& integration) {
  const std::string user = first_filled(integration, {"esus_user"});
  if (first_filled(integration, {"esus_url"}).empty() || user.empty()) {
    throw common::UserError("Credenciais do banco e-SUS APS PEC incompletas.");
  }
  // The check above also proves that the key exists, which operator[] on a const record requires.
  const JdbcPostgresUrl url = _parse_jdbc_postgres_url(integration["esus_url"]);
  const auto ssl = url.params.find("sslmode");
  return json{{"host", url.host},
              {"port", url.port},
              {"dbname", url.dbname},
              {"username", user},
              {"password", integration.contains("esus_password") ? text_of(integration["esus_password"]) : ""},
              {"sslmode", ssl != url.params.end() ? ssl->second : "prefer"},
              {"active", true}};
}

std::unique_ptr<pec::Emprestada> _connect_esus_wpp(const json& integration, const std::string& module) {
  // Settings are built before the client base is looked up, so incomplete credentials are told
  // first.
  const json settings = _esus_wpp_settings(integration);
  return pec::abrir(client_base_of(integration), settings, pool_module(module));
}

pec::LugarNaFila _esus_wpp_queue_place(const json& integration, const std::string& module, std::string_view usuario) {
  return pec::LugarNaFila(client_base_of(integration), pool_module(module), usuario);
}

}  // namespace quorvel::web
