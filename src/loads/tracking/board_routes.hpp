// The routes of the load tracking board (family "load_tracking" of the main
// route table), for the global administrator only: the board payload, the
// current quadrimestre and PBF period, and the manual loads, which are
// forwarded to the load service (with its token) and never run here. Each
// dispatch and each period change writes one audit record.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::loads {

using json = nlohmann::ordered_json;

inline constexpr const char* LOAD_SERVICE_NOT_CONFIGURED = "Serviço de cargas não configurado.";
inline constexpr const char* LOAD_SERVICE_UNAVAILABLE =
    "Serviço de cargas indisponível. Verifique o serviço local na porta 8201.";

// An answer of the load service (or of the forwarding itself).
struct Forwarded {
  int status = 200;
  json body = json::object();
};
// POSTs `payload` to `path` on the scheme and host of ORVALIS_CARGA_API_URL.
Forwarded quorvel_forward_load_service(const std::string& path, const json& payload);

http::Response quorvel_cargas_index(http::Request& request);
http::Response quorvel_cargas_config(http::Request& request);
http::Response quorvel_cargas_manual(http::Request& request);

std::map<std::string, http::Handler, std::less<>> load_tracking_handlers();

}  // namespace quorvel::loads
