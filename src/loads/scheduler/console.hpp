// What every load-side program shares for its output and its settings text:
// one line to standard output, flushed at once (children write to the same
// stream), and blanks trimmed from both ends.
#pragma once

#include <cstdio>
#include <string>

namespace quorvel::loads {

inline void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

inline std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
}

}  // namespace quorvel::loads
