// UTF-8 checks for text that arrives from outside (form fields, values bound
// for the database or a log).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::utf8 {

// Length of the valid UTF-8 sequence starting at s[i] (i < s.size()), or 0
// when the bytes there are not one (overlong forms and surrogates included).
std::size_t sequence_length(std::string_view s, std::size_t i);

// Valid UTF-8 without NUL bytes.
bool valid_text(std::string_view s);

// `s` with every invalid sequence and every NUL byte replaced by U+FFFD.
std::string repaired(std::string_view s);

}  // namespace quorvel::utf8
