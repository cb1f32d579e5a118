// Points the process's installation paths at files and folders of a test.
#pragma once

#include <filesystem>

#include "config/installation.hpp"

namespace quorvel::testing {

// Points the process's database configuration at `file` (and, when given,
// its base, configuration and runtime folders at `base`) while it lives.
class ConfigAt {
public:
  explicit ConfigAt(const std::filesystem::path& file, const std::filesystem::path& base = {})
      : previous_(config::paths()) {
    config::Paths p = previous_;
    p.db_config_path = file;
    if (!base.empty()) {
      p.base_dir = base;
      p.config_dir = base / "config";
      p.runtime_dir = base / "runtime";
    }
    config::override_paths(p);
  }
  ~ConfigAt() { config::override_paths(previous_); }
  ConfigAt(const ConfigAt&) = delete;
  ConfigAt& operator=(const ConfigAt&) = delete;

private:
  config::Paths previous_;
};

}  // namespace quorvel::testing
