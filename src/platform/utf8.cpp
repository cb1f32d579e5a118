/*
 * Checks and mends UTF-8 text. One decoder gives the length of the sequence at a position, and
 * both the validity check and the repair advance by it, so they agree on what is valid. The JSON
 * mending repairs the bytes first, then walks the backslash escapes of that copy.
 */
#include "platform/utf8.hpp"

#include <cstdint>

namespace quorvel::utf8 {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms, so refusing them here leaves nothing more
  // to check for length 2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Has to come before the loop, since indexing the view checks no bounds.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, and is refused as overlong; ED A0 80 decodes to the
  // surrogate D800.
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

bool valid_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    const std::size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repaired(std::string_view s) {
  if (valid_text(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = s[i] == '\0' ? 0 : sequence_length(s, i);
    if (len == 0) {
      out.append(kReplacement);
      // Moves one byte only, so a valid character after a cut sequence survives: E2 82 41 becomes
      // two U+FFFD and "A".
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// The value of the four hex digits at text[i] ("\uXXXX" without "\u"), or -1.
int hex4(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string_view without_bom(std::string_view s) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  return s.substr(0, bom.size()) == bom ? s.substr(bom.size()) : s;
}

std::string json_text_mended(std::string_view text) {
  const std::string valid = repaired(text);
  const std::string_view s = valid;
  if (s.find("\\u") == std::string_view::npos) return valid;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    const int unit = s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
    if (unit < 0 || !(high_surrogate(unit) || low_surrogate(unit))) {
      // Taking both characters keeps the second backslash of an escaped pair from starting an
      // escape with the letters after it.
      out.append(s.substr(i, 2));  // any other escape, "\\" included, stays as it is
      i += 2;
      continue;
    }
    const bool paired = high_surrogate(unit) && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
                        low_surrogate(hex4(s, i + 8));
    if (paired) {
      out.append(s.substr(i, 12));
      i += 12;
    } else {
      out.append("\\ufffd");
      i += 6;
    }
  }
  return out;
}

}  // namespace quorvel::utf8
