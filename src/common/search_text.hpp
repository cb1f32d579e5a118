// Search texts of lists and look-ups: their lower case and their bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace quorvel::common {

// Lower case as text, not as bytes ("ÁLVARO" gives "álvaro"), as the
// database's LOWER() gives it.
std::string lower(std::string_view value);

// The longest search text a list or look-up takes, in characters: far beyond
// any name, document or code a user types, and short enough that matching it
// against every row stays cheap. A longer one is refused before anything runs.
inline constexpr std::size_t SEARCH_TEXT_MAX = 200;
inline constexpr const char* BUSCA_LONGA = "A busca aceita no máximo 200 caracteres.";
inline bool search_too_long(std::string_view text) {
  // More bytes than four per character can only be a longer text.
  return text.size() > SEARCH_TEXT_MAX && (text.size() > 4 * SEARCH_TEXT_MAX || length(text) > SEARCH_TEXT_MAX);
}

}  // namespace quorvel::common
