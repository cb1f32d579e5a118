#include "settings/store.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "db/db.hpp"
#include "db/ddl.hpp"

namespace quorvel::settings {

namespace {

std::string table_sql() { return std::string("public.") + CONFIG_TABLE; }

// --- Settings reads that tell a failure from an absent key ----------------------

// The stored text ("" for an absent or empty key), or none when the read failed.
std::optional<std::string> read_config_value(const std::string& key) {
  try {
    ensure_config_table();
    auto row = db::fetch_one("SELECT config_value FROM " + table_sql() + " WHERE config_key = $1 LIMIT 1", {key});
    if (!row) return std::string();
    const auto& value = (*row)["config_value"];
    return value.is_string() ? value.get<std::string>() : std::string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Stores a computed current period only while the row still holds what was
// read (absent, empty or invalid), so a value set meanwhile is never replaced.
void seed_over(const std::string& key, const std::string& value, const std::string& previous) {
  if (value.empty()) return;
  try {
    ensure_config_table();
    db::execute("INSERT INTO " + table_sql() + " AS c (config_key, config_value, updated_at) VALUES ($1, $2, NOW()) "
                "ON CONFLICT (config_key) DO UPDATE SET config_value = EXCLUDED.config_value, updated_at = NOW() "
                "WHERE c.config_value = $3",
                {key, value, previous});
  } catch (const std::exception&) {
    // Seeding is best effort: the computed value is still answered, and the next read tries again.
  }
}

// The current period of one kind: the stored valid value, else the initial
// one, stored only when the read succeeded and found no valid value.
std::string current_period(const std::string& key, std::string (*validate)(const AnyValue&),
                           std::string (*initial)()) {
  auto stored = read_config_value(key);
  if (stored) {
    std::string valid = validate(*stored);
    if (!valid.empty()) return valid;
  }
  std::string value = initial();
  if (stored) seed_over(key, value, *stored);
  return value;
}

std::string initial_vigencia() { return default_vigencia(); }

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
// key -> (monotonic time of the read, value)
std::map<std::string, std::pair<double, std::string>>& cache() {
  static std::map<std::string, std::pair<double, std::string>> c;
  return c;
}

}  // namespace

// --- Settings store -----------------------------------------------------------------

void ensure_config_table() {
  if (!db::changes_allowed()) return;
  db::execute("CREATE TABLE IF NOT EXISTS " + table_sql() +
              " (config_key TEXT PRIMARY KEY, config_value TEXT NOT NULL, "
              "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW())");
}

std::string get_config_value(const std::string& key, const std::string& default_value) {
  auto stored = read_config_value(key);
  if (!stored || stored->empty()) return default_value;
  return *stored;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string cached_config_value(const std::string& key, const std::string& default_value, std::optional<double> now) {
  const double agora = now.value_or(monotonic_seconds());
  {
    std::lock_guard lock(cache_mutex());
    auto it = cache().find(key);
    if (it != cache().end() && agora - it->second.first < CACHE_SECONDS) return it->second.second;
  }
  std::string value = get_config_value(key, default_value);
  if (value.empty()) value = default_value;
  std::lock_guard lock(cache_mutex());
  cache()[key] = {agora, value};
  return value;
}

void detail::_clear_config_cache() {
  std::lock_guard lock(cache_mutex());
  cache().clear();
}

void set_config_value(const std::string& key, const std::string& value) {
  ensure_config_table();
  db::execute("INSERT INTO " + table_sql() + " (config_key, config_value, updated_at) VALUES ($1, $2, NOW()) "
              "ON CONFLICT (config_key) DO UPDATE SET config_value = EXCLUDED.config_value, updated_at = NOW()",
              {key, value});
}

// --- Current periods ---------------------------------------------------------------

std::string current_quad() { return current_period(CURRENT_QUAD_KEY, valid_quad, detail::_initial_quad); }

std::string current_vigencia() { return current_period(CURRENT_VIGENCIA_KEY, valid_vigencia, initial_vigencia); }

namespace detail {

void _seed_config(const std::string& key, const std::string& value) {
  if (value.empty()) return;
  try {
    set_config_value(key, value);
  } catch (const std::exception&) {
    // Seeding is best effort: callers go on with the value they computed.
  }
}

std::string _initial_quad() {
  try {
    if (db::table_exists("orvalis_360_geral_cache")) {
      auto row = db::fetch_one(
          "SELECT quadrimestre FROM public.orvalis_360_geral_cache "
          "WHERE jsonb_array_length(COALESCE(payload -> 'equipes', '[]'::jsonb)) > 0 "
          "ORDER BY updated_at DESC NULLS LAST LIMIT 1");
      if (row) {
        std::string quad = valid_quad(AnyValue((*row)["quadrimestre"]));
        if (!quad.empty()) return quad;
      }
    }
  } catch (const std::exception&) {
    // An unreadable cache leaves the calendar's quadrimestre as the first value.
  }
  return default_quad();
}

}  // namespace detail

}  // namespace quorvel::settings
