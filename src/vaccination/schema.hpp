// The vaccination area's own table: the saved active-search campaigns.
#pragma once

namespace quorvel::vaccination {

// The schema step: the campaign table with its indexes (inside a schema
// migration; elsewhere it only checks that the installed schema is current).
void _prepare_vacinacao_schema();
// What every campaign route runs before it touches the table: the table
// alone where schema changes are allowed, else the current-schema check.
void _ensure_vacinacao_campanhas_table();

}  // namespace quorvel::vaccination
