// The rows of one statement as libpq returned them, turned into Row objects
// (typed by the column's OID, see db/connection.hpp) one row at a time. Shared
// by the connection and the cursor of the database layer; not for other areas.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/connection.hpp"

namespace quorvel::db::detail {

enum class Kind : unsigned char { Int, Float, Numeric, Bool, Json, DateTime, Text };

// The rows of one statement with their column description, converted row by
// row when asked.
struct ResultSet {
  std::shared_ptr<pg_result> res;
  std::vector<std::string> names;
  std::vector<Kind> kinds;
  bool unique_names = true;
  bool numeric_text = false;  // numeric cells as the server's exact text (scale kept)
  int ntuples = 0;

  explicit ResultSet(std::shared_ptr<pg_result> r);
  Row row(int r) const;
  nlohmann::ordered_json value(int r, int c) const;  // one cell of row(r)
};

// Rows returned, or rows changed by INSERT/UPDATE/DELETE.
std::int64_t affected_of(pg_result* r);

}  // namespace quorvel::db::detail
