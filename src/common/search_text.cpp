/*
 * Lower-cases through ICU's UTF-16 string, so accented letters change too and the byte length may
 * differ.
 */
#include "common/search_text.hpp"

#include <unicode/unistr.h>

namespace quorvel::common {

std::string lower(std::string_view value) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

}  // namespace quorvel::common
