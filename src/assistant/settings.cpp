#include "assistant/settings.hpp"

#include "assistant/activation.hpp"
#include "db/db.hpp"
#include "db/ddl.hpp"

namespace quorvel::assistant {

void ensure_assistant_schema() {
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.pec_assistente_config ("
      "id_cliente INTEGER PRIMARY KEY REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE, "
      "active BOOLEAN NOT NULL DEFAULT FALSE, "
      "pec_origin TEXT NOT NULL DEFAULT '', "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()"
      ")",
      "CREATE UNIQUE INDEX IF NOT EXISTS pec_assistente_origin_unique "
      "ON public.pec_assistente_config (pec_origin) WHERE pec_origin <> ''",
      "CREATE TABLE IF NOT EXISTS public.pec_assistente_sessao ("
      "token_hash CHAR(64) PRIMARY KEY, "
      "id_cliente INTEGER NOT NULL REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE, "
      "pec_origin TEXT NOT NULL, "
      "prof_id BIGINT NOT NULL, "
      "nome TEXT NOT NULL, "
      "cpf_hash TEXT NOT NULL, "
      "criada_em TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "expira_em TIMESTAMPTZ NOT NULL, "
      "revogada_em TIMESTAMPTZ"
      ")",
      "CREATE INDEX IF NOT EXISTS pec_assistente_sessao_cliente_expira "
      "ON public.pec_assistente_sessao (id_cliente, expira_em)",
  });
  ensure_activation_schema();
}

nlohmann::ordered_json admin_payload(const nlohmann::ordered_json& client, const std::string& public_base_url) {
  long long id = 0;
  if (client.is_object() && client.contains("id_cliente")) {
    const auto& v = client["id_cliente"];
    if (v.is_number_integer()) id = v.get<long long>();
    else if (v.is_string() && !v.get<std::string>().empty()) id = std::stoll(v.get<std::string>());
  }
  bool active = false;
  std::string origin;
  if (const auto row = db::fetch_one(
          "SELECT active, pec_origin FROM public.pec_assistente_config WHERE id_cliente = $1 LIMIT 1", {id})) {
    active = (*row)["active"].is_boolean() && (*row)["active"].get<bool>();
    if ((*row)["pec_origin"].is_string()) origin = (*row)["pec_origin"].get<std::string>();
  }
  std::string api_origin = public_base_url;
  while (!api_origin.empty() && api_origin.back() == '/') api_origin.pop_back();
  const std::string endpoint = api_origin + PREFIX + "/contexto";
  return nlohmann::ordered_json{{"active", active},
                                {"pec_origin", origin},
                                {"api_origin", api_origin},
                                {"api_endpoint", endpoint}};
}

}  // namespace quorvel::assistant
