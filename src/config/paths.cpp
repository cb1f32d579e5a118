/*
 * Finds out where the program is installed and keeps the resulting paths for the life of the
 * process. On first use, paths() tries the command-line word and then the program file for the
 * packaged layout, hands the outcome to compute_paths and publishes the result through an atomic
 * pointer that later calls read without the lock. Each published value is a new list element, so a
 * replacement leaves older references intact. packaged_executable starts from the published value
 * to find neighbouring programs under bin.
 */
#include "config/paths.hpp"

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <list>
#include <mutex>
#include <system_error>

#include "config/bootstrap.hpp"
#include "config/database_file.hpp"
#include "platform/ascii.hpp"

namespace quorvel::config {

namespace fs = std::filesystem;
using config::resolve_path;

namespace {

std::mutex g_paths_mutex;
std::list<Paths> g_paths_store;  // never shrinks: references stay valid
std::atomic<const Paths*> g_paths{nullptr};

// The caller holds g_paths_mutex. The release store pairs with the acquire loads in paths(), so a
// reader that sees the pointer also sees the finished element.
const Paths& install_paths(Paths p) {
  g_paths_store.push_back(std::move(p));
  const Paths* installed = &g_paths_store.back();
  g_paths.store(installed, std::memory_order_release);
  return *installed;
}

// Compares component by component, so /opt/app2 does not count as within /opt/app; equal paths do.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// --- the running program and the packaged layout --------------------------------

std::string command_line_program() {
  // The kernel ends each argument with a NUL byte, so the first word comes out whole even when it
  // holds spaces. An unreadable file leaves an empty string, which packaged_app_dir_for answers
  // with none.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(f, first, '\0');
  return first;
}

fs::path program_file() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::optional<fs::path> packaged_app_dir_for(const fs::path& program) {
  if (program.empty()) return std::nullopt;
  try {
    const fs::path resolved = resolve_path(config::expand_user(program));
    const fs::path folder = resolved.parent_path();
    const fs::path bin = folder.parent_path();
    // /srv/q/bin/web.dist/web gives the folder web.dist, then bin, then /srv/q/app. The case of
    // bin does not matter, that of .dist does.
    if (!folder.filename().string().ends_with(".dist")) return std::nullopt;
    if (ascii::lower(bin.filename().string()) != "bin") return std::nullopt;
    const fs::path app = bin.parent_path() / "app";
    std::error_code ec;
    if (!fs::is_directory(app, ec)) return std::nullopt;
    return resolve_path(app);
  } catch (const std::exception&) {
    return std::nullopt;  // a path that cannot be worked out is not the packaged layout
  }
}

std::optional<fs::path> first_packaged_app_dir(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    if (auto app = packaged_app_dir_for(c)) return app;
  }
  return std::nullopt;
}

std::optional<fs::path> packaged_app_dir() {
  return first_packaged_app_dir({fs::path(command_line_program()), program_file()});
}

std::optional<fs::path> program_files_root_for(const fs::path& program) {
  if (program.empty()) return std::nullopt;
  std::error_code ec;
  for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / "templates", ec) && fs::is_directory(dir / "public", ec)) return dir;
    // The parent of / is / again, so without this stop the walk would never end. It comes after
    // the test, so the root itself is looked at too.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

fs::path program_files_root() {
  if (auto found = program_files_root_for(program_file())) return *found;
  return config::source_base_dir();
}

// --- path constants -------------------------------------------------------------

Paths compute_paths(const std::optional<fs::path>& packaged_app_dir) {
  Paths p;
  if (packaged_app_dir) {
    p.packaged_app_dir = resolve_path(*packaged_app_dir);
    p.base_dir = *p.packaged_app_dir;
    p.release_root = resolve_path(p.base_dir.parent_path());
  } else {
    fs::path base = config::env_nonempty("QUORVEL_APP_BASE_DIR").value_or(config::source_base_dir().string());
    p.base_dir = resolve_path(config::expand_user(base));
    p.release_root = p.base_dir;
  }
  // The pages and the browser's files are the program's own: outside the
  // packaged layout they come with the program, wherever the installation
  // folder that holds config/ and runtime/ lies, unless that folder carries
  // pages and files of its own (both folders).
  std::error_code ec;
  const bool own_files = fs::is_directory(p.base_dir / "templates", ec) && fs::is_directory(p.base_dir / "public", ec);
  const fs::path program_files = packaged_app_dir || own_files ? p.base_dir : program_files_root();
  p.public_dir = program_files / "public";
  p.templates_dir = program_files / "templates";
  p.config_dir = p.base_dir / "config";
  p.backend_dir = p.base_dir / "backend";
  p.legacy_api_dir = p.backend_dir / "legacy_api";
  p.runtime_dir = p.base_dir / "runtime";
  // QUORVEL_SV_DB_CONFIG counts only outside the packaged layout, and its value is taken as
  // written, with no tilde expansion or resolving here.
  if (!packaged_app_dir) {
    if (auto v = config::env_nonempty("QUORVEL_SV_DB_CONFIG")) {
      p.db_config_path = *v;
      return p;
    }
  }
  p.db_config_path = p.config_dir / DB_CONFIG_FILE;
  return p;
}

const Paths& paths() {
  if (const Paths* p = g_paths.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  // Another thread may have installed a value while this one waited for the lock; computing again
  // would replace it, even one set by override_paths.
  if (const Paths* p = g_paths.load(std::memory_order_acquire)) return *p;
  Paths computed = compute_paths(packaged_app_dir());
  if (computed.packaged_app_dir) {
    // Later readers and child programs see the installation's folder. The
    // program entries have already written the same value at start-up.
    const std::string base = computed.base_dir.string();
    if (config::env_value("QUORVEL_APP_BASE_DIR") != base) ::setenv("QUORVEL_APP_BASE_DIR", base.c_str(), 1);
  }
  return install_paths(std::move(computed));
}

void override_paths(const Paths& replacement) {
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  install_paths(replacement);
}

// --- sibling programs -------------------------------------------------------------

std::optional<fs::path> packaged_executable_in(const Paths& p, const std::string& dist_dir, const std::string& exe_name) {
  if (!p.packaged_app_dir) return std::nullopt;
  std::vector<std::string> names{exe_name};
  auto add = [&](std::string name) {
    if (name.empty()) return;
    for (const auto& n : names) {
      if (n == name) return;
    }
    names.push_back(std::move(name));
  };
  // web.exe is tried as web.exe, then web; web as web, then web.exe; web.sh only as given. add
  // drops an empty name, such as a bare .exe leaves.
  if (ascii::lower(exe_name).ends_with(".exe")) {
    add(exe_name.substr(0, exe_name.size() - 4));
  } else if (fs::path(exe_name).extension().empty()) {
    add(exe_name + ".exe");
  }
  const fs::path root = resolve_path(p.release_root);
  for (const auto& name : names) {
    fs::path candidate;
    try {
      candidate = resolve_path(root / "bin" / dist_dir / name);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // An absolute dist_dir or name replaces the parts before it when joined, so the result is
    // checked, not the inputs. A path outside the release root ends the search without trying the
    // other spelling.
    if (!lies_within(candidate, root)) return std::nullopt;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> packaged_executable(const std::string& dist_dir, const std::string& exe_name) {
  return packaged_executable_in(paths(), dist_dir, exe_name);
}

}  // namespace quorvel::config
