// Test helper for the start-up modules: the process environment as it was,
// restored when the object goes away, with the installation's own variables
// (QUORVEL_*, ORVALIS_*) removed meanwhile so each case starts clean.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::testing {

inline std::map<std::string, std::string> environment_snapshot() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

class StartupEnv {
public:
  StartupEnv() : saved_(environment_snapshot()) {
    for (const auto& [name, value] : saved_) {
      if (name.rfind("QUORVEL_", 0) == 0 || name.rfind("ORVALIS_", 0) == 0) ::unsetenv(name.c_str());
    }
  }
  ~StartupEnv() {
    for (const auto& [name, value] : environment_snapshot()) {
      if (!saved_.count(name)) ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  StartupEnv(const StartupEnv&) = delete;
  StartupEnv& operator=(const StartupEnv&) = delete;

  static void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
  static void unset(const std::string& name) { ::unsetenv(name.c_str()); }
  // The value, or "<absent>".
  static std::string get(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string("<absent>");
  }

private:
  std::map<std::string, std::string> saved_;
};

}  // namespace quorvel::testing
