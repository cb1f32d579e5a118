// The client connection screen: the settings payload of one client (PEC
// database, messaging switches and credentials, webhook, PEC-side
// integrations), the route that answers it and the e-SUS connection save.
//
// No answer carries a stored secret: the PEC password, the SISREG
// Authorization and the WhatsApp token are only told by `has_secret`.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

inline constexpr const char* CLIENTE_DIVERGENTE_DA_BASE = "Cliente divergente da base.";
inline constexpr const char* FALHA_CONEXAO_ESUS = "Falha ao conectar no e-SUS: ";

// The connection settings of the client of `base` (either base form). Creates
// the client's integration row when missing. HttpError 404 "Cliente nao
// encontrado." for a base of no client.
nlohmann::ordered_json _client_connection_payload(const std::string& base, const std::string& public_base_url = "");

// GET /painel/clientes/connections?base= (global administrator).
http::Response clientes_connections(http::Request& request);
// POST /painel/connections/conn_esus_aps (global administrator, form token).
http::Response connections_conn_esus(http::Request& request);

// The handlers of the connection routes by their names in the main route
// table (family "connections").
std::map<std::string, http::Handler, std::less<>> connections_handlers();

// The typed PEC settings of a connection test.
struct EsusTarget {
  std::string host;
  long long port = 5432;
  std::string sslmode;
  std::string dbname;
  std::string user;
  std::string password;
};

// Writes the client's "e-SUS APS" row (the password sealed; an empty one is
// stored empty, so a caller that keeps the stored password passes it in) and,
// for a named messaging integration, its copy of the PEC connection: what
// the connection view's save writes once every refusal is decided. The
// client's integrator table must exist.
void _store_esus_connection(const std::string& base, const EsusTarget& target, bool active,
                            const std::string& integration);
// The messaging integration of the base's own client (the one a save writes
// when the form names none). HttpError 404 for a base of no client.
std::string _own_esus_integration(const std::string& base);

// Opens a dedicated read-only session with the settings (10 s connect
// timeout) and runs SELECT 1. "" when it worked, else the user's text for
// the failure (the driver's message, which names the server, stays in the log).
std::string _try_esus_connection(const EsusTarget& target);

}  // namespace quorvel::web
