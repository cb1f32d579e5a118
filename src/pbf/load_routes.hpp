// The staff routes of the PBF load: save the period, check it against the
// PEC's current period, and run one batch of one stage.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::pbf {

inline constexpr const char* PBF_PAGE = "VUR id Ovave";

// The request's client base: for the global administrator the client that
// `value` names (either form; 403 when it names none), else the session's
// own, else `value`; "Base vazia." when nothing usable is left.
std::string _pbf_base(const nlohmann::ordered_json& context, const nlohmann::ordered_json& value = nullptr);
// The PBF page's access check (403 refusals of the route core).
void _pbf_assert_module_allowed(const nlohmann::ordered_json& context, const std::string& base);

http::Response pbf_salvar_vigencia(http::Request& request);
http::Response pbf_carga_esus(http::Request& request);
http::Response pbf_carga_esus_processamento(http::Request& request);

// The handlers by the names the main route table gives them.
std::map<std::string, http::Handler, std::less<>> pbf_load_handlers();

}  // namespace quorvel::pbf
