#include "auth/known_places.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <spdlog/spdlog.h>

#include "auth/login_guard.hpp"
#include "config/session_secret.hpp"
#include "db/db.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"

namespace quorvel::auth {

namespace {

constexpr std::int64_t KEPT_SECONDS = KNOWN_PLACE_DAYS * 24 * 60 * 60;
constexpr std::int64_t READ_EVERY_SECONDS = 60;

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each field with its length first, so that no two triples hash the same text.
std::string hashed_text(std::string_view alias, std::string_view login, std::string_view network) {
  std::string out;
  for (std::string_view part : {alias, login, network}) {
    out += std::to_string(part.size());
    out += ':';
    out += part;
  }
  return out;
}

}  // namespace

void ensure_known_places_schema() {
  db::cursor(true, [](db::Cursor& cur) {
    cur.execute(std::string("CREATE TABLE IF NOT EXISTS ") + KNOWN_PLACES_TABLE +
                " (chave TEXT PRIMARY KEY, visto_em TIMESTAMPTZ NOT NULL DEFAULT NOW())");
    cur.execute(std::string("CREATE INDEX IF NOT EXISTS idx_quorvel_login_lugar_visto ON ") + KNOWN_PLACES_TABLE +
                " (visto_em)");
  });
}

std::string place_network(std::string_view address) {
  auto networks = network_ranges(address, {{24, 64, 0}});
  return networks.empty() ? std::string(address) : networks.front();
}

KnownPlaces::KnownPlaces(std::string secret, Clock clock, std::size_t max_places)
    : secret_(std::move(secret)), clock_(std::move(clock)), max_places_(std::max<std::size_t>(max_places, 1)) {}

std::string KnownPlaces::key_of(std::string_view alias, std::string_view login, std::string_view address) const {
  const std::string key =
      digest::hmac_sha256(secret_.empty() ? config::session_secret() : secret_, "quorvel known sign-in places v1");
  return digest::hmac_sha256_hex(key, hashed_text(alias, login, place_network(address)));
}

void KnownPlaces::keep(const std::string& key, std::int64_t seen) {
  auto [it, added] = seen_.try_emplace(key, seen);
  if (!added) {
    it->second = std::max(it->second, seen);
    return;
  }
  if (seen_.size() <= max_places_) return;
  auto oldest = std::min_element(seen_.begin(), seen_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  seen_.erase(oldest);
}

// Reads the places signed in from since the last read (all of them the
// first time, when the places nobody signed in from for the whole period go
// too). One try reads while the others go on with what is in memory; a table
// that cannot be read is read again at a try a minute later.
void KnownPlaces::refresh(std::int64_t now) {
  std::int64_t since = 0;
  bool first = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (reading_ || (read_at_ != 0 && now - read_at_ < READ_EVERY_SECONDS)) return;
    first = read_at_ == 0;
    since = first ? now - KEPT_SECONDS : read_at_ - READ_EVERY_SECONDS;
    read_at_ = now;
    reading_ = true;
  }
  std::vector<std::pair<std::string, std::int64_t>> read;
  try {
    if (first) {
      db::execute(std::string("DELETE FROM ") + KNOWN_PLACES_TABLE + " WHERE visto_em < TO_TIMESTAMP($1)", {since});
    }
    const auto rows = db::fetch_all(std::string("SELECT chave, EXTRACT(EPOCH FROM visto_em)::BIGINT AS visto FROM ") +
                                        KNOWN_PLACES_TABLE + " WHERE visto_em >= TO_TIMESTAMP($1)",
                                    {since});
    for (const auto& row : rows) read.emplace_back(row["chave"].get<std::string>(), row["visto"].get<std::int64_t>());
  } catch (const std::exception& e) {
    log::warn_with_trace(*spdlog::default_logger(), e, "Lugares de acesso conhecidos nao lidos agora: {}",
                         log::safe(e.what()));
  }
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& [key, seen] : read) keep(key, seen);
  reading_ = false;
}

std::string KnownPlaces::known_key(std::string_view alias, std::string_view login, std::string_view address) {
  const std::int64_t now = clock_ ? clock_() : system_now();
  refresh(now);
  std::string key = key_of(alias, login, address);
  std::lock_guard<std::mutex> g(lock_);
  auto it = seen_.find(key);
  if (it == seen_.end()) return {};
  if (now - it->second > KEPT_SECONDS) {
    seen_.erase(it);
    return {};
  }
  return key;
}

void KnownPlaces::remember(std::string_view alias, std::string_view login, std::string_view address) {
  const std::int64_t now = clock_ ? clock_() : system_now();
  const std::string key = key_of(alias, login, address);
  {
    std::lock_guard<std::mutex> g(lock_);
    keep(key, now);
  }
  try {
    db::execute(std::string("INSERT INTO ") + KNOWN_PLACES_TABLE +
                    " (chave, visto_em) VALUES ($1, TO_TIMESTAMP($2)) "
                    "ON CONFLICT (chave) DO UPDATE SET visto_em = GREATEST(" +
                    KNOWN_PLACES_TABLE + ".visto_em, EXCLUDED.visto_em)",
                {key, now});
  } catch (const std::exception& e) {
    log::warn_with_trace(*spdlog::default_logger(), e, "Lugar de acesso conhecido nao gravado: {}",
                         log::safe(e.what()));
  }
}

void KnownPlaces::reload() {
  std::lock_guard<std::mutex> g(lock_);
  seen_.clear();
  read_at_ = 0;
  reading_ = false;
}

KnownPlaces& known_places() {
  static KnownPlaces places;
  return places;
}

}  // namespace quorvel::auth
