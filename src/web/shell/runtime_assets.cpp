#include "web/shell/runtime_assets.hpp"

#include "platform/http_router.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>
#include <system_error>

#include "config/installation.hpp"
#include "config/version.hpp"
#include "platform/ascii.hpp"
#include "platform/file_stamp.hpp"

namespace quorvel::web {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::set<std::string>& ALLOWED_LOGO_SUFFIXES() {
  static const std::set<std::string> suffixes = {".ico", ".jpeg", ".jpg", ".png"};
  return suffixes;
}

fs::path runtime_uploads_dir() { return config::paths().runtime_dir / "uploads"; }
fs::path runtime_logo_dir() { return runtime_uploads_dir() / "logos"; }
fs::path public_image_dir() { return config::paths().public_dir / "img"; }

namespace {

using ascii::trim;

std::string value_text(const json& value) {
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) {
    if (value.is_number_float() ? value.get<double>() == 0.0 : value.get<long long>() == 0) return "";
    return value.dump();
  }
  if ((value.is_array() || value.is_object()) && value.empty()) return "";
  return value.dump();
}

bool has_logo_suffix(const fs::path& path) {
  return ALLOWED_LOGO_SUFFIXES().count(suffix_of(path.filename().string())) > 0;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> resolve_name(const fs::path& folder, const json& filename) {
  std::string name = safe_asset_name(filename);
  if (name.empty()) return std::nullopt;
  return resolve_inside(folder, name);
}

}  // namespace

std::string safe_asset_name(std::string_view value) {
  std::string text(value);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  text = trim(text);
  auto slash = text.rfind('/');
  if (slash != std::string::npos) text = text.substr(slash + 1);
  return trim(text);
}

std::string safe_asset_name(const json& value) { return safe_asset_name(value_text(value)); }

std::optional<fs::path> runtime_logo_path(const json& filename) { return resolve_name(runtime_logo_dir(), filename); }

std::optional<fs::path> public_image_path(const json& filename) { return resolve_name(public_image_dir(), filename); }

bool image_asset_exists(const json& filename) {
  auto logo = runtime_logo_path(filename);
  if (logo && has_logo_suffix(*logo) && is_regular(*logo)) return true;
  auto packaged = public_image_path(filename);
  return packaged && is_regular(*packaged);
}

namespace {

using file_stamp::Stamp;
using file_stamp::stamp_of;

// The address image_url gave for an uploaded logo's path, and what still
// stands behind it: the logo itself when it was there (its address carries
// its modification time), else the nearest folder on its way that existed
// (a logo, or a folder towards it, appearing there changes its time).
struct ImageAnswer {
  std::string url;
  std::string watched;
  Stamp stamp;
};

std::mutex image_answers_lock;
std::map<std::string, ImageAnswer, std::less<>>& image_answers() {
  static std::map<std::string, ImageAnswer, std::less<>> answers;
  return answers;
}

std::string compute_image_url(const std::string& name);

// How to tell later that the answer for `joined` still holds, if it can be
// told with one stat.
std::optional<std::pair<std::string, Stamp>> witness(const fs::path& joined, bool found) {
  if (found) {
    if (auto st = stamp_of(joined.c_str())) return std::make_pair(joined.native(), *st);
    return std::nullopt;
  }
  struct stat self {};
  if (::lstat(joined.c_str(), &self) == 0 || errno != ENOENT) return std::nullopt;  // something is there
  for (fs::path folder = joined.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      if (file_stamp::changed_too_recently(st)) return std::nullopt;  // no witness yet
      return std::make_pair(folder.native(), stamp_of(st));
    }
    if (errno != ENOENT || folder == folder.parent_path()) return std::nullopt;
    struct stat link {};
    if (::lstat(folder.c_str(), &link) == 0) return std::nullopt;  // a dangling link on the way
  }
  return std::nullopt;
}

}  // namespace

std::string image_url(const json& filename, const json& fallback) {
  std::string name = safe_asset_name(filename);
  if (name.empty()) name = safe_asset_name(fallback);
  if (name.empty()) return "";
  if (name == "." || name == "..") return compute_image_url(name);
  // The logo's path as runtime_logo_dir() / name, put together as text.
  std::string key = config::paths().runtime_dir.native();
  if (!key.empty() && key.back() != '/') key += '/';
  key += "uploads/logos/";
  key += name;
  {
    std::unique_lock lock(image_answers_lock);
    auto it = image_answers().find(key);
    if (it != image_answers().end()) {
      const ImageAnswer known = it->second;
      lock.unlock();
      if (auto now = stamp_of(known.watched.c_str()); now && *now == known.stamp) return known.url;
    }
  }
  const fs::path joined = runtime_logo_dir() / name;
  // The witness is taken before the answer: a change between the two makes
  // the next call compute it again.
  const std::string logo_url_prefix = std::string(RUNTIME_ASSET_BASE_PATH) + "/logos/";
  auto before_found = witness(joined, true);
  auto before_missing = before_found ? std::nullopt : witness(joined, false);
  std::string url = compute_image_url(name);
  const bool found = url.compare(0, logo_url_prefix.size(), logo_url_prefix) == 0;
  const auto& seen = found ? before_found : before_missing;
  std::lock_guard lock(image_answers_lock);
  if (seen) {
    if (image_answers().size() >= 1024) image_answers().clear();
    image_answers().insert_or_assign(key, ImageAnswer{url, seen->first, seen->second});
  } else {
    image_answers().erase(key);
  }
  return url;
}

namespace {

std::string compute_image_url(const std::string& name) {
  auto logo = runtime_logo_path(name);
  if (logo && has_logo_suffix(*logo) && is_regular(*logo)) {
    if (auto ns = mtime_ns(*logo)) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(*ns));
      return std::string(RUNTIME_ASSET_BASE_PATH) + "/logos/" + http::percent_encode(name) + "?v=" + hex;
    }
  }
  return std::string(config::ASSET_BASE_PATH) + "/img/" + http::percent_encode(name);
}

}  // namespace

std::string suffix_of(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view out = last.substr(dot);
  if (out.size() == 1) return "";  // a name ending in a bare dot has no suffix
  return ascii::lower(out);
}

namespace {

// A folder resolved once: folders named here are installation constants.
std::string resolved_folder(const fs::path& folder) {
  thread_local std::string last_folder, last_resolved;
  if (!last_resolved.empty() && last_folder == folder.native()) return last_resolved;
  static std::mutex m;
  static std::map<std::string, std::string> known;
  std::string resolved;
  {
    std::lock_guard lock(m);
    auto it = known.find(folder.native());
    if (it != known.end()) {
      resolved = it->second;
    } else {
      std::error_code ec;
      fs::path r = fs::weakly_canonical(fs::absolute(folder, ec), ec);
      if (ec) return {};
      if (known.size() > 64) known.clear();
      resolved = r.native();
      known.emplace(folder.native(), resolved);
    }
  }
  last_folder = folder.native();
  last_resolved = resolved;
  return resolved;
}

// The next component of `path` from `pos` ("" at the end); slashes skipped.
std::string_view next_component(std::string_view path, std::size_t& pos) {
  while (pos < path.size() && path[pos] == '/') ++pos;
  std::size_t start = pos;
  while (pos < path.size() && path[pos] != '/') ++pos;
  return path.substr(start, pos - start);
}

// Whether `candidate` is `base` or lies below it, component by component.
bool within(std::string_view base, std::string_view candidate) {
  std::size_t b = 0, c = 0;
  for (;;) {
    std::string_view bp = next_component(base, b);
    if (bp.empty()) return true;
    if (next_component(candidate, c) != bp) return false;
  }
}

bool has_parent_step(std::string_view relative) {
  std::size_t pos = 0;
  for (std::string_view part = next_component(relative, pos); !part.empty(); part = next_component(relative, pos)) {
    if (part == "..") return true;
  }
  return false;
}

// The resolved path of an existing file, from the kernel: one open, one
// readlink of the descriptor. None when the file does not exist.
std::optional<std::string> kernel_resolved(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<fs::path> resolve_inside(const fs::path& folder, const fs::path& relative) {
  const std::string& rel = relative.native();
  if (rel.find('\0') != std::string::npos) return std::nullopt;
  const std::string base = resolved_folder(folder);
  if (base.empty()) return std::nullopt;
  if (!relative.is_absolute() && !has_parent_step(rel)) {
    // Fast road for an existing file: the kernel resolves every link.
    std::string joined = base;
    if (!rel.empty()) {
      if (joined.back() != '/') joined += '/';
      joined += rel;
    }
    if (auto real = kernel_resolved(joined)) {
      if (!within(base, *real)) return std::nullopt;
      return fs::path(std::move(*real));
    }
  }
  std::error_code ec;
  fs::path candidate = fs::weakly_canonical(fs::absolute(fs::path(base) / relative, ec), ec);
  if (ec) return std::nullopt;
  if (!within(base, candidate.native())) return std::nullopt;
  return candidate;
}

std::optional<long long> mtime_ns(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_stamp::mtime_ns_of(st);
}

}  // namespace quorvel::web
