// The time sheet on the analytics routes: the report (under the per-client
// lock of full time-sheet queries) and the filter options of the view
// "ponto"; its record detail is refused, as the report only shows counts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/user_error.hpp"
#include "platform/http_router.hpp"
#include "routing/module_state.hpp"

namespace quorvel::timesheet {

inline constexpr std::string_view PONTO_OCUPADO = routing::PONTO_OCUPADO_MESSAGE;

// Another full time-sheet query of the same client runs (HTTP 429).
class PontoOcupado : public std::runtime_error {
public:
  PontoOcupado() : std::runtime_error(std::string(PONTO_OCUPADO)) {}
};

// The 64-bit advisory-lock key of a client's full time-sheet queries.
std::int64_t _ponto_lock_key(std::string_view base);
// Runs `action` while holding the client's lock on a connection of its own
// (autocommit, outside the pool); PontoOcupado at once when it is held.
nlohmann::ordered_json _executar_ponto_limitado(std::string_view base,
                                               const std::function<nlohmann::ordered_json()>& action);

// Whether a request's view is the time sheet (trimmed, lower case "ponto").
bool is_time_sheet_view(const nlohmann::ordered_json& payload);

// inteligencia_relatorio, inteligencia_opcoes and inteligencia_detalhe. The
// analytics views other than the time sheet are answered as not available yet.
std::map<std::string, http::Handler, std::less<>> route_handlers();

}  // namespace quorvel::timesheet
