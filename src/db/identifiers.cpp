// Per-client table names.
#include "db/db.hpp"

namespace quorvel::db {

namespace {
constexpr size_t kMaxIdentifierBytes = 63;  // PostgreSQL's NAMEDATALEN - 1
}

std::string client_table_name(std::string_view prefix, std::string_view suffix) {
  std::string name;
  name.reserve(prefix.size() + suffix.size());
  for (std::string_view part : {prefix, suffix}) {
    for (char c : part) {
      name.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  if (name.size() > kMaxIdentifierBytes) {
    size_t cut = kMaxIdentifierBytes;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

std::string client_table(std::string_view prefix, std::string_view suffix) {
  return quote_ident(client_table_name(prefix, suffix));
}

}  // namespace quorvel::db
