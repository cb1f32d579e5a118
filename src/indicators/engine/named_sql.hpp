// Statements written with named placeholders "%(name)s" (as the query
// builders of the engine compose them) turned into libpq's $1..$n: every use
// of one name gets the same number, numbered in order of first use, and the
// values are taken from a record by name (a list becomes a PostgreSQL array
// literal). A literal percent sign is written "%%".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

struct BoundSql {
  std::string sql;
  db::Params params;
};

// Throws std::invalid_argument for a name the record lacks.
BoundSql bind_named(const std::string& sql, const nlohmann::ordered_json& values);

}  // namespace quorvel::indicators
