// The analytics routes of the panel ("Inteligência APS"): report, record
// detail, filter options, the agreed PSE schools and the list exports. Every route first
// checks the session, the client base and the page permission; PEC work
// runs on the analytics pool.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::analytics {

inline constexpr const char* PAGINA = "Inteligência APS";
inline constexpr const char* FALHA_RELATORIO = "Falha ao consultar o e-SUS APS.";
inline constexpr const char* FALHA_DETALHE = "Falha ao consultar o registro.";
inline constexpr const char* FALHA_OPCOES = "Falha ao carregar as opções.";
inline constexpr const char* FALHA_EXPORTACAO = "Não foi possível exportar o relatório.";
inline constexpr const char* FALHA_EXPORTACAO_BUSCA = "Não foi possível exportar a busca ativa.";
inline constexpr const char* ESCOLAS_ATUALIZADAS = "Escolas pactuadas atualizadas.";

// (context, base, payload) of an analytics request; common::HttpError 401,
// 403 or 413 ("Pedido muito grande." for a body over 1 MiB).
std::tuple<nlohmann::ordered_json, std::string, nlohmann::ordered_json> _inteligencia_context(http::Request& request);
std::optional<std::vector<std::string>> _inteligencia_allowed_ines(const nlohmann::ordered_json& context);

http::Response inteligencia_relatorio(http::Request& request);
http::Response inteligencia_detalhe(http::Request& request);
http::Response inteligencia_opcoes(http::Request& request);
http::Response inteligencia_pse_escolas(http::Request& request);
// The list of a view, or of the vaccination active search, as a CSV or PDF download.
http::Response inteligencia_exportar(http::Request& request);
http::Response inteligencia_busca_ativa_exportar(http::Request& request);
http::Response inteligencia_pse_escolas_salvar(http::Request& request);

// The handlers by the names the main route table gives them.
std::map<std::string, http::Handler, std::less<>> analytics_route_handlers();

}  // namespace quorvel::analytics
