// The reminder panel's way into a client's e-SUS APS PEC: the JDBC-style
// address kept in the messaging integration read into host, port, database
// and parameters, and a pooled read-only connection opened from it with the
// integration's own user and sealed password.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "messaging/runtime/esus_connection.hpp"
#include "pec/borrowed_connection.hpp"
#include "pec/request_queue.hpp"

namespace quorvel::web {

// The same record as the runtime's reader; here the parameters are
// percent-decoded and those with an empty value left out.
using JdbcPostgresUrl = messaging::JdbcAddress;

// common::UserError with the Portuguese message for an address that is not
// "jdbc:postgresql://host[:port]/database[?name=value&...]". A host is only a
// DNS name, an IPv4 address or a bracketed IPv6 address, so no address can
// name a list of hosts or a socket folder.
JdbcPostgresUrl _parse_jdbc_postgres_url(const nlohmann::ordered_json& url);

// The connection settings handed to the PEC layer: host, port and database
// from the address, the integration's user and stored password, the address'
// sslmode ("prefer" when none) and nothing else of the address.
nlohmann::ordered_json _esus_wpp_settings(const nlohmann::ordered_json& integration);

// Borrows a read-only PEC connection for `module` ("esus_sisreg" borrows
// under "esus_sisreg_relatorio"). common::UserError for incomplete
// credentials or a missing client base; the PEC layer's errors pass through.
std::unique_ptr<pec::Emprestada> _connect_esus_wpp(const nlohmann::ordered_json& integration,
                                                   const std::string& module);

// The caller's place in the queue of the PEC sessions _connect_esus_wpp
// borrows from (the same client and module), held until it leaves scope;
// pec::EsusOcupado when the client or the user `usuario` holds every place.
pec::LugarNaFila _esus_wpp_queue_place(const nlohmann::ordered_json& integration, const std::string& module,
                                       std::string_view usuario);

}  // namespace quorvel::web
