#include "indicators/c1_c3/action_list_text.hpp"

#include <cstdint>

#include "common/text.hpp"

namespace quorvel::indicators {

namespace {

class Scanner {
public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  bool done() const { return at_ == s_.size(); }
  char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  bool take(char c) {
    if (done() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // A JSON string at the current place (its opening quote included),
  // decoded: a view of the text itself when it holds no escape, else of
  // `scratch`, where it was decoded.
  bool string(std::string_view& out, std::string& scratch) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    bool escaped = false;
    for (;;) {
      // The characters that stand for themselves up to the next quote,
      // backslash or control character.
      const std::size_t from = at_;
      if (!plain_run()) return false;
      if (escaped) scratch.append(s_.substr(from, at_ - from));
      if (done()) return false;
      if (s_[at_] == '"') {
        out = escaped ? std::string_view(scratch) : s_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (s_[at_] != '\\') return false;  // a control character
      if (!escaped) scratch.assign(s_.substr(start, at_ - start));
      escaped = true;
      if (!escape(scratch)) return false;
    }
  }

private:
  bool hex4(std::uint32_t& v) {
    if (at_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool escape(std::string& out) {
    ++at_;  // the backslash
    if (at_ >= s_.size()) return false;
    const char c = s_[at_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    common::append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // Moves past printable ASCII other than the quote and the backslash
  // and past whole UTF-8 sequences; false at bytes that are not UTF-8.
  bool plain_run() {
    while (at_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c >= 0x80) {
        const std::size_t n = utf8_length();
        if (n == 0) return false;
        at_ += n;
      } else if (c < 0x20 || c == '"' || c == '\\') {
        return true;
      } else {
        ++at_;
      }
    }
    return true;
  }

  // The length of the UTF-8 sequence at the current place as JSON takes
  // it (no overlong forms, surrogates or code points past U+10FFFF), 0 if
  // it is none.
  std::size_t utf8_length() const {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s_[i]); };
    const unsigned char c = b(at_);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 2;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else return 0;
    if (at_ + n >= s_.size()) return 0;
    if (b(at_ + 1) < lo || b(at_ + 1) > hi) return 0;
    for (std::size_t i = 2; i <= n; ++i)
      if (b(at_ + i) < 0x80 || b(at_ + i) > 0xBF) return 0;
    return n + 1;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

enum class Member { absent, null, text };

// A record's members up to its end; true with its action, if any, handed
// to `add`.
bool record(Scanner& in, const ActionSink& add) {
  static constexpr std::string_view kNames[4] = {"pratica", "acao", "descricao", "texto"};
  Member state[4] = {};
  std::string_view text[4];
  std::string scratch[4], key_scratch, other_scratch;
  std::string_view key, other;
  in.space();
  if (!in.take('}')) {
    for (;;) {
      in.space();
      if (!in.string(key, key_scratch)) return false;
      in.space();
      if (!in.take(':')) return false;
      in.space();
      int slot = -1;
      for (int i = 0; i < 4; ++i)
        if (key == kNames[i]) slot = i;
      if (in.peek() == 'n') {
        if (!in.word("null")) return false;
        if (slot >= 0) state[slot] = Member::null;
      } else if (slot >= 0) {
        // A later member of the same name takes the place of the earlier.
        if (!in.string(text[slot], scratch[slot])) return false;
        state[slot] = Member::text;
      } else if (!in.string(other, other_scratch)) {
        return false;
      }
      in.space();
      if (in.take('}')) break;
      if (!in.take(',')) return false;
    }
  }
  for (int i = 1; i < 4; ++i) {
    if (state[i] == Member::text && !text[i].empty()) {
      add(state[0] == Member::text ? &text[0] : nullptr, text[i]);
      break;
    }
  }
  return true;
}

}  // namespace

bool read_action_list(std::string_view text, const ActionSink& add) {
  Scanner in(text);
  std::string scratch;
  std::string_view value;
  in.space();
  if (!in.take('[')) return false;
  in.space();
  if (!in.take(']')) {
    for (;;) {
      in.space();
      const char c = in.peek();
      if (c == '"') {
        if (!in.string(value, scratch)) return false;
        if (!value.empty()) add(nullptr, value);
      } else if (c == '{') {
        in.take('{');
        if (!record(in, add)) return false;
      } else if (!in.word("null")) {
        return false;
      }
      in.space();
      if (in.take(']')) break;
      if (!in.take(',')) return false;
    }
  }
  in.space();
  return in.done();
}

}  // namespace quorvel::indicators
