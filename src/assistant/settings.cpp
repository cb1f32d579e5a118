#include "assistant/settings.hpp"

#include "assistant/activation.hpp"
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

}  // namespace quorvel::assistant
