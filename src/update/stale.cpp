#include "update/stale.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "update/errors.hpp"
#include "update/stage.hpp"
#include "update/tasks.hpp"

namespace quorvel::update {

namespace {

constexpr double CACHE_SECONDS = 45.0;

std::mutex& stale_lock() {
  static std::mutex m;
  return m;
}

struct CacheEntry {
  double at = 0;
  bool inactive = false;
};
std::map<std::string, CacheEntry>& cache() {
  static std::map<std::string, CacheEntry> c;
  return c;
}

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<double()>& clock_fn() {
  static std::function<double()> f;
  return f;
}
double monotonic() {
  {
    std::lock_guard lock(clock_mutex());
    if (clock_fn()) return clock_fn()();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool valid_operation_id(const std::string& id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool application_is_stale(const json& state) {
  if (!state.is_object() || !state.contains("started_at") || !state["started_at"].is_string()) return false;
  const auto started = parse_timestamp(state["started_at"].get<std::string>());
  if (!started) return false;
  if (std::chrono::system_clock::now() - *started < std::chrono::minutes(45)) return false;
  const std::string id =
      state.contains("operation_id") && state["operation_id"].is_string() ? state["operation_id"].get<std::string>() : "";
  if (!valid_operation_id(id)) return false;
  const std::string task = "eSUSQuorvel-Update-" + id;
  const std::string script =
      "$ErrorActionPreference='Stop';try {$service=New-Object -ComObject Schedule.Service;$service.Connect();"
      "$task=$service.GetFolder('\\').GetTask('" +
      task +
      "');[Console]::Out.Write([int]$task.State)} catch {if ($_.Exception.HResult -eq -2147024894) "
      "{[Console]::Out.Write('0'); exit 0}; exit 2}";
  const double now = monotonic();
  std::lock_guard lock(stale_lock());
  if (auto it = cache().find(task); it != cache().end() && now - it->second.at < CACHE_SECONDS) {
    return it->second.inactive;
  }
  bool inactive = false;
  try {
    const CommandResult r =
        task_port().run({powershell_program(), "-NoProfile", "-NonInteractive", "-Command", script}, std::chrono::seconds(5));
    std::string out = r.out;
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    std::size_t start = 0;
    while (start < out.size() && std::isspace(static_cast<unsigned char>(out[start]))) ++start;
    out = out.substr(start);
    inactive = r.exit_code == 0 && (out == "0" || out == "1" || out == "3");
  } catch (const std::system_error&) {
    inactive = false;
  } catch (const ChildTimeout&) {
    inactive = false;
  } catch (const UpdateError&) {
    inactive = false;
  }
  cache().clear();
  cache()[task] = CacheEntry{monotonic(), inactive};
  return inactive;
}

namespace detail {
void set_stale_clock(std::function<double()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_fn() = std::move(clock);
}
void clear_stale_cache() {
  std::lock_guard lock(stale_lock());
  cache().clear();
}
}  // namespace detail

}  // namespace quorvel::update
