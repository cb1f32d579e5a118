// Route family of the panel pages (module `routes`): panel caches, team
// profiles and the indicator analysis with the client's language-model key.
#pragma once

namespace quorvel::web {

// Inside a schema migration scope creates `orvalis_360_groq_config` (one row
// per client base) when it is missing; outside it only checks the schema.
void _ov360_ensure_groq_config_table();

}  // namespace quorvel::web
