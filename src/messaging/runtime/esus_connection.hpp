// The e-SUS PEC connection of a messaging integration: its JDBC-style
// address read into host, port, database and parameters, and a borrowed
// connection from the PEC layer under the module name "whatsapp". The user
// and password come from the integration, never from the address.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"
#include "pec/borrowed_connection.hpp"

namespace quorvel::messaging {

struct JdbcAddress {
  std::string host;  // lower case, no brackets
  int port = 5432;
  std::string dbname;
  std::map<std::string, std::string> params;
};

// Throws common::UserError with the address messages, std::invalid_argument
// for an authority or a port that cannot be split.
JdbcAddress _parse_jdbc_postgres_url(const nlohmann::ordered_json& jdbc_url);

// Throws common::UserError "Credenciais e-SUS incompletas." for a blank
// address or user; the PEC layer's errors pass through.
std::unique_ptr<pec::Emprestada> _connect_esus(const Integration& integration);

}  // namespace quorvel::messaging
