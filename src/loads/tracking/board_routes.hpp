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
// The refusal while the load service does not answer at `url`
// (ORVALIS_CARGA_API_URL): the port it is asked on, the URL's own or its
// scheme's.
std::string load_service_unavailable(const std::string& url);

// The answer of a call whose request reached the load service but whose
// answer did not come in time: the service may still begin the load.
inline constexpr const char* LOAD_SERVICE_LATE =
    "O serviço de cargas não respondeu a tempo. A carga pode ainda ser iniciada: confira o quadro de cargas em "
    "instantes antes de pedir de novo.";

// An answer of the load service (or of the forwarding itself).
struct Forwarded {
  int status = 200;
  json body = json::object();
  // The request reached the service, which did not answer in time: its load
  // may still begin (never told as refused).
  bool may_still_run = false;
};
// POSTs `payload` to `path` on the scheme and host of ORVALIS_CARGA_API_URL.
Forwarded quorvel_forward_load_service(const std::string& path, const json& payload);

http::Response quorvel_cargas_index(http::Request& request);
http::Response quorvel_cargas_config(http::Request& request);
http::Response quorvel_cargas_manual(http::Request& request);

// The board's period setting for `context` (checked by the caller): key
// "current_quad" or "current_vigencia" with a valid value, stored and
// audited; 400 with the refusal otherwise.
http::Response save_load_period(const json& context, const std::string& key, const std::string& value,
                                const std::string& ip = "");
// A manual load as the board's dispatch starts it for `context` (the caller
// has checked that it is the global administrator's): refused with 409
// while another load blocks manual ones, otherwise the task of `values`
// ("orvalis360" with `quad` and `report`, "tarnel_360", "lotacoes_ativas",
// "producao" with `year`, "pbf_saude" with `vigencia`; `base` one client
// or "Todos") forwarded to the load service, and an audit record. The
// board's dispatch clears the task's earlier finished runs of the client
// from the log as it starts (clear_earlier); a caller that starts loads for
// itself (the demonstration) keeps them, so that a run that ended (a night
// round's failure) stays recorded.
enum class ManualLog { clear_earlier, keep_earlier };
http::Response start_manual_load(const json& context, const json& values, const std::string& ip = "",
                                 ManualLog log = ManualLog::clear_earlier);

std::map<std::string, http::Handler, std::less<>> load_tracking_handlers();

}  // namespace quorvel::loads
