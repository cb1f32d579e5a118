// Route family of the user administration pages (module `routes`): page and
// team permissions of ordinary users.
#pragma once

#include "db/db.hpp"

namespace quorvel::web {

// Inside a schema migration scope creates, on the caller's cursor,
// `cd_usuario_page_access` and `cd_usuario_equipes` with their lookup
// indexes; outside it only checks the installed schema. Does not commit.
void _ensure_user_permission_tables(db::Cursor& cur);

}  // namespace quorvel::web
