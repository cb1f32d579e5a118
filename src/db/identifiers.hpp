// Safe identifiers: the filters for names built from data, quoting, and the
// per-client table names.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::db {

// Identifier filters: letters of any script, Unicode numerics and '_'.
// Refusals are common::InvalidValue (a std::invalid_argument).
std::string safe_identifier(std::string_view value);   // "Identificador vazio." / "Identificador nao pode iniciar com numero."
std::string safe_base_suffix(std::string_view value);  // "Base vazia."; always begins with '_'
// A double-quoted identifier for composing SQL from a fixed or filtered name.
std::string quote_ident(std::string_view name);
// A per-client table name (prefix + client suffix) as PostgreSQL keeps the
// unquoted name: ASCII letters folded to lower case, cut to 63 bytes on a
// character boundary. `client_table` gives it quoted, ready for SQL.
std::string client_table_name(std::string_view prefix, std::string_view suffix);
std::string client_table(std::string_view prefix, std::string_view suffix);

}  // namespace quorvel::db
