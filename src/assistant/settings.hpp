// The clinical-note assistant: per-client configuration (the one HTTPS origin
// of the client's PEC page and the on/off switch), the lookup of the client
// that owns an API call's origin, and the browser script file.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::assistant {

using Json = nlohmann::ordered_json;

// Path prefix of every assistant API route.
inline constexpr const char* PREFIX = "/api/pec-assistente";
// Protocol tag the browser script sends to the configuration probe.
inline constexpr const char* SOAP_CONFIG_PROTOCOL = "cpf-chave-v701";
inline constexpr int SOAP_CAPTCHA_BITS = 12;
// Session lifetime in minutes (sliding).
inline constexpr int TTL_MINUTOS = 1440;
inline constexpr const char* SCRIPT_FILE = "pec_js_e_sus_obfuscated.blob";
inline constexpr const char* LOG_CHANNEL = "app.pec_assistente";

// The assistant API's error: a Portuguese message, an HTTP status and a code.
class AssistenteErro : public std::invalid_argument {
public:
  explicit AssistenteErro(const std::string& mensagem, int status = 403, std::string codigo = "acesso_negado")
      : std::invalid_argument(mensagem), status_(status), codigo_(std::move(codigo)) {}
  int status() const { return status_; }
  const std::string& codigo() const { return codigo_; }

private:
  int status_;
  std::string codigo_;
};

// Creates the configuration and session tables with their indexes when they
// are missing (one committed batch), then the activation table step of
// `pec_assistente_ativacao`. The client table `cd_clientes` must exist.
// Repeated runs change nothing; errors propagate.
void ensure_assistant_schema();

// The one accepted form of a PEC origin ("https://host[:port]"), or "" for a
// blank optional value; std::invalid_argument with the administrator's text
// otherwise.
std::string _origem(const Json& valor, bool obrigatoria = true);

// {active, pec_origin, api_origin, api_endpoint} of a client.
Json admin_payload(const Json& client, const std::string& public_base_url = "");
// Saves the switch and the origin; saving inactive revokes the client's open
// sessions in the same transaction. Returns the payload read after the commit.
Json save_config(const Json& client, bool active, const Json& pec_origin, const std::string& public_base_url = "");

// The client row (cd_clientes plus `active` and `pec_origin`) whose
// configuration holds exactly `origin`; AssistenteErro otherwise. `ativo`
// false lets a switched-off configuration through.
Json _cliente_por_origem(const std::string& origin, bool ativo = true);

// The browser script file of the installation, read on every call.
std::string script_download_bytes();

}  // namespace quorvel::assistant
