// One statement that returns a row (INSERT ... RETURNING), committed at once
// on the own database, for tests that write the rows they read back.
#pragma once

#include <optional>
#include <string>

#include "db/db.hpp"

namespace quorvel::testing {

inline std::optional<db::Row> committed_row(const std::string& sql, const db::Params& params) {
  std::optional<db::Row> row;
  db::cursor(true, [&](db::Cursor& cur) { row = cur.execute(sql, params).fetchone(); });
  return row;
}

}  // namespace quorvel::testing
