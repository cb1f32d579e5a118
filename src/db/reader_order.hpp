// The order in which lists show texts to a reader.
#pragma once

#include <string>

namespace quorvel::db {

// A text expression as a list sorts it for a reader: by ICU's root
// collation, so letter case and accents do not move a name ("ana brandão"
// before "Vinícius"), whatever the database's own collation (C.UTF-8 sorts
// by bytes). The collation is deterministic: only equal texts tie, and
// they fall to the list's next key.
inline std::string reader_order(const std::string& expression) { return expression + " COLLATE \"und-x-icu\""; }

}  // namespace quorvel::db
