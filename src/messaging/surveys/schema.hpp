// Route family of the satisfaction survey pages (module `routes`).
#pragma once

namespace quorvel::messaging {

// Inside a schema migration scope adds `profissional_cargo`, `equipe_nome` and
// `nu_ine` to `wpp_satisfaction_events` and to `wpp_satisfaction_surveys`, each
// table only when it exists; outside it only checks the installed schema.
void _ensure_satisfaction_reporting_columns();

}  // namespace quorvel::messaging
