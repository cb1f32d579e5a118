/*
 * Extracts digits from text in any script and derives the forms under which one phone number may
 * have been stored. Both digit functions walk the text by code point and differ in what they keep:
 * one drops everything but digits, the other keeps all text and rewrites the digits as ASCII. The
 * phone functions build on the first, adding the country code and then the variant with or without
 * the ninth digit.
 */
#include "routing/digits.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::routing {

namespace {

// A character whose Unicode numeric type is decimal or digit.
bool digit_character(UChar32 c) {
  // U8_NEXT reports malformed bytes as a negative value, which has no Unicode properties to look
  // up.
  if (c < 0) return false;
  const auto type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

// Calls visit(c, bytes) for each code point of `text` with its bytes (c < 0
// for a byte that is not UTF-8).
template <class F>
void each_code_point(std::string_view text, F&& visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    visit(c, text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

}  // namespace

std::string _scope_digits(const nlohmann::ordered_json& value) {
  if (!quorvel::json::truthy(value)) return "";
  std::string out;
  each_code_point(common::to_text(value), [&](UChar32 c, std::string_view bytes) {
    if (digit_character(c)) out.append(bytes);
  });
  return out;
}

std::string _ascii_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_code_point(text, [&](UChar32 c, std::string_view bytes) {
    // The -1 marks characters to copy through unchanged, ASCII digits among them since they need
    // no rewriting. A superscript two has the value 2 and becomes "2".
    const double value = c >= 0x80 && digit_character(c) ? u_getNumericValue(c) : -1;
    if (value >= 0 && value <= 9 && value == static_cast<int>(value)) {
      out.push_back(static_cast<char>('0' + static_cast<int>(value)));
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::string _phone_with_country_code(const std::string& digits) {
  // Length is tested before the prefix because 55 is also an area code: "5532345678" has 10 digits
  // and becomes "555532345678", whereas the 12 digits "551132345678" are left alone.
  if (digits.empty()) return "";
  // A national number (area code 55 included) always gets the country code.
  if (digits.size() == 10 || digits.size() == 11) return "55" + digits;
  return digits.rfind("55", 0) == 0 ? digits : "55" + digits;
}

std::vector<std::string> _phone_candidates(const nlohmann::ordered_json& value) {
  std::vector<std::string> out;
  const std::string digits = _scope_digits(value);
  if (digits.empty()) return out;
  auto add = [&](std::string candidate) {
    if (!candidate.empty() && std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
  };
  add(digits);
  const std::string normalized = _phone_with_country_code(digits);
  add(normalized);
  // The normalized form begins with "55" in every case, so cutting two characters cannot run past
  // the end and leaves the national part.
  const std::string national = normalized.substr(2);
  // From "1123456789" the list becomes that text, "551123456789" and "5511923456789". From
  // "11923456789" it becomes that text, "5511923456789" and "551123456789", so either spelling
  // finds the other.
  if (national.size() == 10) {
    add("55" + national.substr(0, 2) + "9" + national.substr(2));
  } else if (national.size() == 11 && national[2] == '9') {
    add("55" + national.substr(0, 2) + national.substr(3));
  }
  return out;
}

}  // namespace quorvel::routing
