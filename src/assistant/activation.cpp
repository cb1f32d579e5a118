#include "assistant/activation.hpp"

#include "db/ddl.hpp"

namespace quorvel::assistant {

void ensure_activation_schema() {
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.pec_assistente_ativacao ("
      "id_cliente INTEGER NOT NULL REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE, "
      "cpf_hash TEXT NOT NULL, "
      "prof_id BIGINT NOT NULL, "
      "codigo_hash CHAR(64), "
      "codigo_expira_em TIMESTAMPTZ, "
      "codigo_usado_em TIMESTAMPTZ, "
      "credencial_hash CHAR(64), "
      "gerada_em TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "ativada_em TIMESTAMPTZ, "
      "revogada_em TIMESTAMPTZ, "
      "PRIMARY KEY (id_cliente, cpf_hash)"
      ")",
      "CREATE INDEX IF NOT EXISTS pec_assistente_ativacao_prof "
      "ON public.pec_assistente_ativacao (id_cliente, prof_id)",
  });
}

}  // namespace quorvel::assistant
