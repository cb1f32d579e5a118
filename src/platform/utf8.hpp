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

// `s` without a leading UTF-8 byte-order mark (EF BB BF), when it has one.
std::string_view without_bom(std::string_view s);

// `s` with every invalid sequence and every NUL byte replaced by U+FFFD.
std::string repaired(std::string_view s);

// JSON text as a sender that cuts texts anywhere writes it, made readable
// without changing anything else: a byte that is not UTF-8 becomes U+FFFD,
// and so does a surrogate escape without its other half ("\ud800" alone,
// "\udc00" alone, or the two in reverse order), written "\ufffd". A
// well-formed text comes back unchanged.
std::string json_text_mended(std::string_view text);

}  // namespace quorvel::utf8
