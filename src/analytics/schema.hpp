// Route family of the production summary, funding and analytics pages
// (module `routes`): the production summary store.
#pragma once

namespace quorvel::analytics {

// Inside a schema migration scope creates, in one transaction, the shared
// production summary tables `producao_resumo_agregado`,
// `producao_resumo_controle` and `producao_resumo_cache` with their lookup
// indexes; outside it only checks that the installed schema is current.
void _ensure_producao_tables();

}  // namespace quorvel::analytics
