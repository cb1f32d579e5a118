// Array values for bound parameters.
#pragma once

#include <string>
#include <vector>

namespace quorvel::db {

// A PostgreSQL text[] literal of the values, for one bound parameter
// (compared with = ANY($n::TEXT[])).
std::string text_array_literal(const std::vector<std::string>& values);

}  // namespace quorvel::db
