// Compiles a PCRE2 pattern once, searches UTF-8 text with it and builds replacements from repeated
// searches. search() turns PCRE2's offset vector into a Match of byte offsets, and replace() walks
// from match to match, copying the text between them. A Match holds only a view of the subject, so
// that text must outlive it. The code unit width has to be defined before pcre2.h is included, as
// it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/pattern.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace quorvel::pattern {

struct Pattern::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

std::string Match::group(std::size_t i) const {
  if (i >= groups.size() || !groups[i]) return "";
  return std::string(subject.substr(groups[i]->first, groups[i]->second - groups[i]->first));
}

Pattern::Pattern(std::string_view source, unsigned flags) : impl_(std::make_unique<Impl>()) {
  // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched instead of failing with
  // an error; no match spans the broken bytes.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (flags & ICASE) options |= PCRE2_CASELESS;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  if (flags & UCP) options |= PCRE2_UCP;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error, &offset,
                              nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("padrão inválido: " + std::string(reinterpret_cast<const char*>(message)));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // a speed-up only; the interpreter serves without it
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Pattern::~Pattern() = default;

std::optional<Match> Pattern::search(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  struct Free {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
  };
  std::unique_ptr<pcre2_match_data, Free> data(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0,
                             data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw std::runtime_error("falha ao aplicar um padrão ao texto");
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  // Groups are listed by the pattern's count, not by rc, which stops at the last group that took
  // part: (a)|(b) over "a" gives two pairs and one empty entry.
  uint32_t captures = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  Match m;
  m.subject = subject;
  for (uint32_t i = 0; i <= captures; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(std::make_pair(ov[2 * i], ov[2 * i + 1]));
    }
  }
  return m;
}

std::string replace(const Pattern& p, std::string_view subject, const std::function<std::string(const Match&)>& with,
                    std::size_t count) {
  std::string out;
  std::size_t at = 0, done = 0;
  while (count == 0 || done < count) {
    // The whole subject is searched from at, so ^ and lookbehind see what comes before: ^a in "aa"
    // matches once.
    auto m = p.search(subject, at);
    if (!m) break;
    out.append(subject.substr(at, m->begin() - at));
    out += with(*m);
    ++done;
    // With count 0, searching again from the same place would find the same empty match without
    // end. Replacing x* by "-" turns "ab" into "-a-b-".
    if (m->end() == m->begin()) {
      // An empty match: keep one character and go on after it.
      if (m->end() >= subject.size()) {
        at = subject.size();
        break;
      }
      // The step covers a whole UTF-8 character: for the two bytes of "é", the continuation byte
      // is skipped as well.
      std::size_t next = m->end() + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      out.append(subject.substr(m->end(), next - m->end()));
      at = next;
    } else {
      at = m->end();
    }
  }
  out.append(subject.substr(std::min(at, subject.size())));
  return out;
}

std::string replace_literal(const Pattern& p, std::string_view subject, std::string_view text, std::size_t count) {
  const std::string fixed(text);
  return replace(p, subject, [&](const Match&) { return fixed; }, count);
}

std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The listed characters are ASCII, so the bytes of a multibyte character pass unchanged; a.b
    // becomes a\.b.
    if (std::string_view("\\^$.|?*+()[]{}-/#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quorvel::pattern
