#include "public_portal/schema.hpp"

#include "db/ddl.hpp"

namespace quorvel::public_portal {

void ensure_public_schema() {
  if (!db::changes_allowed()) return;
  db::run_committed({
      // Used proof-of-work challenges: only the drawn identifier and its validity.
      "CREATE TABLE IF NOT EXISTS public.publico_captcha_uso ("
      " id TEXT PRIMARY KEY,"
      " expira_em TIMESTAMPTZ NOT NULL)",
      "CREATE INDEX IF NOT EXISTS idx_publico_captcha_expira ON public.publico_captcha_uso (expira_em)",
      // Attempt counters; `chave` is an HMAC, never the address or CPF in clear.
      "CREATE TABLE IF NOT EXISTS public.publico_tentativa ("
      " tipo TEXT NOT NULL,"
      " chave TEXT NOT NULL,"
      " base TEXT NOT NULL,"
      " contagem INTEGER NOT NULL DEFAULT 0,"
      " janela_inicio TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " bloqueado_ate TIMESTAMPTZ,"
      " PRIMARY KEY (tipo, chave, base))",
      // Public sessions: the token's hash only, never the token or the CPF.
      "CREATE TABLE IF NOT EXISTS public.publico_sessao ("
      " id_hash TEXT PRIMARY KEY,"
      " tipo TEXT NOT NULL,"
      " base TEXT NOT NULL,"
      " pessoa_ref TEXT NOT NULL,"
      " rotulo TEXT NOT NULL DEFAULT '',"
      " cpf_hash TEXT NOT NULL DEFAULT '',"
      " cpf_mascara TEXT NOT NULL DEFAULT '',"
      " criada_em TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " ultimo_uso_em TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      " expira_em TIMESTAMPTZ NOT NULL,"
      " inativa_apos_s INTEGER NOT NULL DEFAULT 0,"
      " ip_hash TEXT NOT NULL DEFAULT '',"
      " agente_hash TEXT NOT NULL DEFAULT '',"
      " revogada_em TIMESTAMPTZ)",
      "CREATE INDEX IF NOT EXISTS idx_publico_sessao_expira ON public.publico_sessao (expira_em)",
      "CREATE INDEX IF NOT EXISTS idx_publico_sessao_pessoa ON public.publico_sessao (tipo, base, pessoa_ref)",
  });
}

}  // namespace quorvel::public_portal
