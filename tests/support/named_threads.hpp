// The threads of the test process by name, to see that a stop left none.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::testing {

// The threads of this process named `name` (a thread's name is its comm,
// at most 15 characters).
inline int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    if (std::getline(f, comm) && comm == name) ++n;
  }
  return n;
}

}  // namespace quorvel::testing
