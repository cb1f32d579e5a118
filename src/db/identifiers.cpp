// Identifier filters, quoting and per-client table names.
#include "db/identifiers.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/user_error.hpp"
#include "platform/ascii.hpp"

namespace quorvel::db {

namespace {

constexpr size_t kMaxIdentifierBytes = 63;  // PostgreSQL's NAMEDATALEN - 1

// Accepts more than digits as numerics, such as '½' or a Roman numeral character. Combining marks
// are not letters: an 'e' followed by a separate accent keeps only the 'e'.
bool identifier_char(UChar32 c) {
  if (c == '_') return true;
  if (U_GET_GC_MASK(c) & U_GC_L_MASK) return true;
  return u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

// Narrower than the filter's numeric test: '7' and '²' count as digits, '½' does not and may
// therefore begin an identifier.
bool digit_char(UChar32 c) {
  auto t = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

// Keeps letters of any script, characters with a numeric value and '_'.
// Malformed UTF-8 bytes are dropped like any other character.
std::string filter_identifier(std::string_view value, UChar32* first) {
  std::string out;
  out.reserve(value.size());
  const auto* s = reinterpret_cast<const uint8_t*>(value.data());
  int32_t len = static_cast<int32_t>(value.size());
  int32_t i = 0;
  *first = -1;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // Moves `i` past the character and makes `c` negative for malformed bytes, so `start` to `i`
    // is exactly the sequence to copy.
    U8_NEXT(s, i, len, c);
    if (c < 0 || !identifier_char(c)) continue;
    if (*first < 0) *first = c;
    out.append(value.data() + start, static_cast<size_t>(i - start));
  }
  return out;
}

}  // namespace

std::string safe_identifier(std::string_view value) {
  UChar32 first;
  std::string out = filter_identifier(value, &first);
  if (out.empty()) throw common::InvalidValue("Identificador vazio.");
  // Judged on the first character kept, not the first one given: "-1a" filters to "1a" and is
  // refused.
  if (digit_char(first)) throw common::InvalidValue("Identificador nao pode iniciar com numero.");
  return out;
}

std::string safe_base_suffix(std::string_view value) {
  UChar32 first;
  std::string out = filter_identifier(value, &first);
  if (out.empty()) throw common::InvalidValue("Base vazia.");
  // The underscore makes a leading digit acceptable here: "12-a" becomes "_12a", and "_x" stays as
  // it is.
  if (out.front() != '_') out.insert(out.begin(), '_');
  return out;
}

std::string quote_ident(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) throw common::InvalidValue("Identificador com caractere nulo.");
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    // A quote inside the name is doubled, so it cannot end the identifier: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string client_table_name(std::string_view prefix, std::string_view suffix) {
  std::string name = ascii::lower(std::string(prefix).append(suffix));
  if (name.size() > kMaxIdentifierBytes) {
    // With 62 ASCII bytes and then a two-byte letter, byte 63 is a continuation byte, so the cut
    // moves back to 62 and the whole letter goes.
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
