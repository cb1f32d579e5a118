#pragma once

// The funding page's routes: the summary of a client's funding for the
// session's quadrimestre (projection, monthly projection, trend, reference
// values and Component I) and the operator's settings (manual stratum,
// reference values, team modality or exclusion).

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::funding {

inline constexpr const char* PAGINA_FINANCIAMENTO = "Financiamento APS";
inline constexpr const char* BASE_INVALIDA = "Base invalida.";

// "%d/%m/%Y %H:%M" in local time, or null for a missing value.
nlohmann::ordered_json _format_updated_at(const nlohmann::ordered_json& value);

// The NT 12 exceptions stored for a client and quadrimestre, by INE; {}
// when the table is missing.
using ExceptionLookup = std::function<nlohmann::ordered_json(const std::string& base, const std::string& quad)>;
void set_eapp_exception_lookup(ExceptionLookup lookup);

http::Response financiamento_resumo(http::Request& request);
http::Response financiamento_estrato(http::Request& request);
http::Response financiamento_valor_referencia(http::Request& request);
http::Response financiamento_enquadramento(http::Request& request);
// Confirms (or revokes) the NT 12 exception condition of one eAPP team in one quadrimestre.
http::Response financiamento_eapp_excecao_nota12(http::Request& request);

// The handlers above by their route names.
std::map<std::string, http::Handler, std::less<>> funding_route_handlers();

}  // namespace quorvel::funding
