// Regular expressions over UTF-8 text (PCRE2): a compiled pattern, its
// leftmost match with the groups, and replacement of the first N matches
// by text built from each match. Replacement text is always literal: no
// group reference or backslash in it is interpreted.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::pattern {

enum Flags : unsigned {
  NONE = 0,
  ICASE = 1u << 0,   // ASCII and Unicode case folding
  DOTALL = 1u << 1,  // "." also matches a line feed
  UCP = 1u << 2,     // \d, \w, \s and \b by Unicode properties (any script's digits and letters)
};

struct Match {
  std::string_view subject;
  // (start, end) byte offsets per group; none for a group that did not take part.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;

  std::size_t begin() const { return groups[0]->first; }
  std::size_t end() const { return groups[0]->second; }
  // The text of group `i` ("" when it did not take part).
  std::string group(std::size_t i) const;
};

class Pattern {
public:
  // std::invalid_argument for a pattern that does not compile.
  explicit Pattern(std::string_view source, unsigned flags = NONE);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The leftmost match at or after `from`.
  std::optional<Match> search(std::string_view subject, std::size_t from = 0) const;
  bool found_in(std::string_view subject) const { return search(subject).has_value(); }

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `subject` with its first `count` matches (0: all) replaced by what `with`
// builds from each; text between matches is kept.
std::string replace(const Pattern& p, std::string_view subject, const std::function<std::string(const Match&)>& with,
                    std::size_t count = 1);
// The same with a fixed literal text.
std::string replace_literal(const Pattern& p, std::string_view subject, std::string_view text, std::size_t count = 1);

// Escapes every character with a meaning in a pattern, so `text` matches itself.
std::string literal(std::string_view text);

}  // namespace quorvel::pattern
