// Pieces of the load-side tests: a temporary folder, the installation's base
// folder pointed at it while a test runs, and waits on files and processes.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "config/installation.hpp"
#include "support/cleanups.hpp"

namespace quorvel::testing {

// Removed with the object, or by a benchmark's stop on a signal.
class TempFolder {
public:
  TempFolder() : path_(made()), remove_([path = path_] {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
  static std::filesystem::path made() {
    char tmpl[] = "/tmp/qloads-XXXXXX";
    return ::mkdtemp(tmpl);
  }
  std::filesystem::path path_;
  Cleanup remove_;
};

// BASE_DIR (and its runtime folder) at `base` while it lives.
class BaseDirAt {
public:
  explicit BaseDirAt(const std::filesystem::path& base) : previous_(config::paths()) {
    config::Paths p = previous_;
    p.base_dir = base;
    p.runtime_dir = base / "runtime";
    p.packaged_app_dir.reset();
    config::override_paths(p);
  }
  ~BaseDirAt() { config::override_paths(previous_); }
  BaseDirAt(const BaseDirAt&) = delete;
  BaseDirAt& operator=(const BaseDirAt&) = delete;

private:
  config::Paths previous_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An executable script (run directly by the kernel, never through a shell command line).
inline void write_script(const std::string& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Polls `ready` every 20 ms for up to `limit`.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// A process that no longer runs (gone, or a zombie nobody reaped yet).
inline bool process_gone(long pid) {
  if (pid <= 0) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline long read_pid_file(const std::string& path) {
  try {
    return std::stol(read_text(path));
  } catch (...) {
    return 0;
  }
}

}  // namespace quorvel::testing
