// The integration settings of a client's messaging, behind the connections
// screen: one POST per action (e-SUS copy and tracking switch, survey
// switch, SISREG and WhatsApp credentials, unit settings), all keyed by the
// client's integration name.
//
// Only the global administrator reaches it; every action needs the form
// token, and the named integration must be the one of the client the request
// names. Secrets are stored sealed and never answered: a secret field left
// empty keeps the stored value, and switching SISREG or WhatsApp on needs a
// live test of the credentials in the same request. A stored SISREG
// Authorization is sent only to the stored address. The WhatsApp save also
// keeps the App Secret that signs the webhook's notifications; replacing it
// is written to the audit log, without the value.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

inline constexpr const char* INFORMACOES_INSUFICIENTES = "Informações insuficientes.";
inline constexpr const char* ACAO_INVALIDA = "Ação inválida.";
inline constexpr const char* CLIENTE_ADMIN_SEM_CONEXOES =
    "O cliente administrativo nao permite configurar conexoes ou acompanhamentos.";

// POST /painel/connections/integration_api.
http::Response connections_integration_api(http::Request& request);

// "jdbc:postgresql://host:port/dbname?sslmode=" and the mode percent-encoded
// (every character but the unreserved ones).
std::string _esus_jdbc_url(const std::string& host, const std::string& port, const std::string& dbname,
                           const std::string& sslmode);

}  // namespace quorvel::web
