// The Power BI token routes: the configuration test of a client's
// credentials, the embed-token check (reuse of a covering cached token, or a
// new one through the client-credentials grant) and the direct renewal with
// an access token handed in by the global administrator.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::routing {

using json = nlohmann::ordered_json;

inline constexpr const char* TESTE_RESTRITO = "Teste de configuração Power BI restrito ao administrador global.";
inline constexpr const char* RENOVACAO_MANUAL_RESTRITA = "Renovação manual de token restrita ao administrador global.";
inline constexpr const char* RENOVACAO_DIRETA_RESTRITA = "Renovação direta de token restrita ao administrador global.";

// POST /api/powerbi/test-config.
http::Response api_powerbi_test_config(http::Request& request);
// POST /api/check_token.
http::Response api_check_token(http::Request& request);
// POST /api/new_token.
http::Response api_new_token(http::Request& request);

// One pass through the embedding chain with the submitted values; the test
// answer {status, azure_message, embed_message}. Stores nothing.
json _powerbi_test_config_remote(const std::string& locatario_id, const std::string& client_id,
                                 const std::string& client_secret, const std::string& group_id,
                                 const std::string& report_id);

}  // namespace quorvel::routing
