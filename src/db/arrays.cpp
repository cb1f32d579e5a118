/*
 * Quotes every value, so commas, braces and the word NULL stay plain text; no values give {}.
 */
#include "db/arrays.hpp"

namespace quorvel::db {

std::string text_array_literal(const std::vector<std::string>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace quorvel::db
