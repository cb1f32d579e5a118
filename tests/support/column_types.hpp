// Checks that the columns a writer sends name the types of the table's own
// columns (what a COPY into the table relies on).
#pragma once

#include <string>
#include <vector>

#include "indicators/engine/batch_writer.hpp"
#include "support/engine_world.hpp"

namespace quorvel::testing {

// The names of `columns` whose element type is not the type of the column
// of that name in public.<table>, comma separated ("" when all match).
inline std::string mistyped_columns(const EngineWorld& world, const std::string& table,
                                    const std::vector<indicators::BatchColumn>& columns) {
  std::string values;
  for (const auto& c : columns) values += (values.empty() ? "" : ", ") + ("('" + c.name + "', '" + c.pg_type + "')");
  return world.own_scalar("SELECT COALESCE(string_agg(c.name, ','), '') FROM (VALUES " + values +
                          ") c(name, typ) LEFT JOIN pg_attribute a ON a.attrelid = 'public." + table +
                          "'::regclass AND a.attname = c.name AND NOT a.attisdropped AND a.atttypid = c.typ::regtype "
                          "WHERE a.attname IS NULL");
}

}  // namespace quorvel::testing
