// The RAAS page's single dispatcher, POST /gerar-raas: the session, the
// body (JSON or a bounded form), the client base and the page permission
// once, then one operation per `action`: unit search, the client's RAAS
// entity settings, the SIA catalogue actions with the RAAS instrument
// "09", the CID-10 links, and the generation, the ignored rows and the
// rebuild from edited rows.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "sia/bpai/form_reader.hpp"

namespace quorvel::sia::raas {

// The 16 setting fields, in column order.
const std::vector<std::string>& _RAAS_CONFIG_CAMPOS();
nlohmann::ordered_json _empty_raas_config();
struct RaasConfig {
  std::string table;
  bool configured = false;
  nlohmann::ordered_json config;
};
RaasConfig _load_raas_config(const std::string& cliente);
// The settings of a save taken from the form and the stored record, and
// the first rule they break ("" when none).
nlohmann::ordered_json normalizar_config_raas(const nlohmann::ordered_json& form,
                                              const nlohmann::ordered_json& armazenado);
std::string validar_config_raas(const nlohmann::ordered_json& valores);
http::Response _save_raas_config(const std::string& cliente, const nlohmann::ordered_json& form);

http::Response _run_raas_generation(const std::string& cliente, const nlohmann::ordered_json& form,
                                    const nlohmann::ordered_json& context);
http::Response _run_raas_ignored_rows(const std::string& cliente, const nlohmann::ordered_json& form,
                                      const nlohmann::ordered_json& context);
// `origem`: the form `form` was read from, whose body budget the decoded
// rows are counted against.
http::Response _run_raas_rows_regeneration(const std::string& cliente, const nlohmann::ordered_json& form,
                                           const nlohmann::ordered_json& context, const Formulario* origem = nullptr);

http::Response raas_dispatch(http::Request& request);

}  // namespace quorvel::sia::raas
