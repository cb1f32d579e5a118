// Whether a table exists, asked on the caller's cursor so that the answer
// belongs to the caller's transaction (db::table_exists asks on a cursor of
// its own).
#pragma once

#include <string>

#include "db/db.hpp"

namespace quorvel::auth {

// `qualified_name` as SQL names the table ("public.cd_usuario_equipes").
inline bool table_exists_on(db::Cursor& cur, const std::string& qualified_name) {
  auto row = cur.execute("SELECT to_regclass($1) IS NOT NULL AS ok", {qualified_name}).fetchone();
  return row && (*row)["ok"].is_boolean() && (*row)["ok"].get<bool>();
}

}  // namespace quorvel::auth
