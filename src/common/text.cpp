/*
 * Turns stored JSON values into text, numbers and flags, and works on UTF-8 text by code point.
 * The scanning functions step with ICU's U8 macros, which give a negative code point for malformed
 * bytes; each loop decides whether that stops it, counts as one character or is copied. Trimming
 * rests on is_space, and the number readers and page keys trim first, so a change there reaches
 * them all. ICU indexes with int32_t, so a text's size must fit in one.
 */
#include "common/text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/json.hpp"

namespace quorvel::common {

void append_utf8(std::string& out, char32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<size_t>(len));
}

namespace {

// Characters that become one underscore per run: white space, slash,
// backslash, hyphen-minus and the Unicode hyphens and dashes U+2010..U+2015.
bool is_separator(UChar32 c) {
  return is_space(static_cast<char32_t>(c)) || c == '/' || c == '\\' || c == '-' || (c >= 0x2010 && c <= 0x2015);
}

// Letters and numbers of any script, and the underscore.
bool is_word(UChar32 c) {
  if (c == '_') return true;
  // The N mask takes in letter-like and other numbers besides decimal digits, so "²" stays in a
  // page key.
  const int32_t mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

const icu::Normalizer2& nfd() {
  // Looked up once, on first use; if the lookup throws, the next call tries again. ICU owns the
  // instance, so it must not be deleted.
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU: normalizador NFD indisponivel");
    return n;
  }();
  return *instance;
}

}  // namespace

std::string to_text(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return "";
    case nlohmann::json::value_t::string: return value.get<std::string>();
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return json::float_text(value.get<double>());
    default: return json::dumps(value);
  }
}

// Expects a number: get<double>() throws on a text, null or list.
std::string number_text(const nlohmann::ordered_json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  const double d = value.get<double>();
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  return value.dump();
}

namespace {

// A text between quotes: the backslash and the quote escaped, and every
// control character (C0, DEL, the C1 range U+0080..U+009F) and the line and
// paragraph separators U+2028/U+2029 written as an escape sequence. Other
// characters, and bytes that are not UTF-8, are copied as they are.
std::string quoted_literal(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    const unsigned char c = bytes[i];
    // U8_NEXT moves i past the whole sequence, so start to i spans exactly the bytes just read.
    // Malformed bytes give a negative cp, which matches neither range and falls through to the raw
    // copy. The continue is needed because i has already advanced.
    if (c >= 0x80) {
      const int32_t start = i;
      UChar32 cp;
      U8_NEXT(bytes, i, len, cp);
      char buf[8];
      if (cp >= 0x80 && cp <= 0x9f) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
        out += buf;
      } else if (cp == 0x2028 || cp == 0x2029) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        out += buf;
      } else {
        out.append(s, static_cast<size_t>(start), static_cast<size_t>(i - start));
      }
      continue;
    }
    ++i;
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace

// Recurses into lists and records, so the depth of calls follows the nesting. Keys take the same
// quoting as texts: {"a": [1, true]} becomes {'a': [1, True]}.
std::string literal_text(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "None";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::string: return quoted_literal(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + literal_text(value[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : value.items()) {
        out += (first ? "" : ", ") + quoted_literal(k) + ": " + literal_text(item);
        first = false;
      }
      return out + "}";
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return number_text(value);
    default: return value.dump();
  }
}

std::optional<long long> whole_number(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      // The bound sits a little below 2^63 (about 9.223e18), because casting a double outside the
      // range of long long is undefined. Whole floats between the two are refused as well.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<long long>(std::trunc(d));
    }
    case nlohmann::json::value_t::string: {
      const std::string s = strip(value.get_ref<const std::string&>());
      const size_t first = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
      // Refuses empty text and a lone sign, which also makes the s[0] below valid.
      if (first >= s.size()) return std::nullopt;
      for (size_t k = first; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
      }
      long long out = 0;
      // from_chars reads a leading minus but not a plus, so only the plus is skipped. "+42" is
      // read from the 4, "-42" from its sign.
      const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
      const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), out);
      // The digits were checked above, so what fails here is a number too large for long long.
      if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
      return out;
    }
    default: return std::nullopt;
  }
}

std::optional<long long> saturated_whole_number(const nlohmann::ordered_json& value) {
  if (auto n = whole_number(value)) return n;
  constexpr long long top = std::numeric_limits<long long>::max();
  constexpr long long bottom = std::numeric_limits<long long>::min();
  // whole_number fails on an unsigned value only when it is above the top bound.
  if (value.is_number_unsigned()) return top;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN has no nearest bound, while the infinities go to the bound of their sign.
    if (std::isnan(d)) return std::nullopt;
    return d < 0 ? bottom : top;
  }
  // A text of valid form that whole_number refused can only have overflowed, so its sign picks the
  // bound: "-99999999999999999999" gives bottom. integer_text also ensures that the stripped text
  // is not empty before [0] reads it.
  if (value.is_string() && integer_text(value.get_ref<const std::string&>()))
    return strip(value.get_ref<const std::string&>())[0] == '-' ? bottom : top;
  return std::nullopt;
}

// Checks the form without converting, so the length of the digit run does not matter.
bool integer_text(std::string_view text) {
  const std::string s = strip(text);
  const std::size_t first = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  return s.size() > first && s.find_first_not_of("0123456789", first) == std::string::npos;
}

std::optional<std::string> decimal_digits(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    // A malformed byte gives a negative c and refuses the whole text. One character of another
    // kind does the same, a space or sign included, since nothing is stripped here.
    if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    out.push_back(static_cast<char>('0' + u_charDigitValue(c)));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_space(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  // ICU's white space property leaves out the controls U+001C to U+001F, so they are added by
  // hand.
  return u_isUWhiteSpace(u) || (u >= 0x1C && u <= 0x1F);
}

std::size_t leading_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, len, c);
    // Malformed bytes count as text and end the run, so the result always falls on a character
    // boundary.
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  return static_cast<std::size_t>(begin);
}

std::string strip(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  const int32_t begin = static_cast<int32_t>(leading_space(text));
  int32_t end = len;
  // For a text of white space alone, begin already equals the length, so the loop does not run and
  // the result is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, 0, prev, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

// Folding can change the length: "ß" becomes "ss".
std::string casefold(std::string_view value) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
  s.foldCase();
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Stops only between characters, so a multi-byte one is never split. A limit past the end returns
// the whole text.
std::string cut(std::string_view value, std::size_t limit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
  const auto len = static_cast<int32_t>(value.size());
  int32_t pos = 0;
  std::size_t count = 0;
  while (pos < len && count < limit) {
    UChar32 c;
    U8_NEXT(bytes, pos, len, c);
    ++count;
  }
  return std::string(value.substr(0, static_cast<size_t>(pos)));
}

// Steps exactly as cut does, so a limit equal to this count keeps the whole text. A malformed
// sequence counts as one.
std::size_t length(std::string_view value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
  const auto len = static_cast<int32_t>(value.size());
  int32_t pos = 0;
  std::size_t count = 0;
  while (pos < len) {
    UChar32 c;
    U8_NEXT(bytes, pos, len, c);
    ++count;
  }
  return count;
}

std::string upper(std::string_view value) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())))
      .toUpper()
      .toUTF8String(out);
  return out;
}

// "Relatório - Mês/Ano" gives "Relatorio_Mes_Ano": decomposition splits off the accents, which are
// dropped, and the blank, hyphen and blank between the words share one underscore.
std::string page_key(std::string_view value) {
  const std::string stripped = strip(value);
  if (stripped.empty()) return "";
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString decomposed = nfd().normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(stripped.data(), static_cast<int32_t>(stripped.size()))), status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU: falha ao decompor o texto");

  std::string out;
  out.reserve(stripped.size());
  bool last_underscore = true;  // also drops underscores at the start
  auto underscore = [&] {
    if (!last_underscore) out.push_back('_');
    last_underscore = true;
  };
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // Must come before the word test: a mark is neither letter nor number, so it would otherwise
    // put an underscore inside the word.
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    if (c == '_' || is_separator(c) || !is_word(c)) {
      underscore();
      continue;
    }
    append_utf8(out, c);
    last_underscore = false;
  }
  // Runs are already collapsed, so at most one underscore can stand at the end. A text of
  // punctuation alone gives "".
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string page_key(const nlohmann::ordered_json& value) {
  if (!json::truthy(value)) return "";
  // The temporary string lives until the end of this full expression, so the view stays valid
  // during the call.
  return page_key(std::string_view(to_text(value)));
}

bool bool_access(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>() == 1;
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>() == 1;
    case nlohmann::json::value_t::number_float: return value.get<double>() == 1.0;
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      // The match is exact, without trimming or case folding: "True" and " 1" give false. Empty
      // text gives true, whereas null, lists and records reach the default and give false.
      return s.empty() || s == "1" || s == "true" || s == "TRUE" || s == "on";
    }
    default: return false;
  }
}

}  // namespace quorvel::common
