#include "auth/known_places.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include <spdlog/spdlog.h>

#include "auth/login_guard.hpp"
#include "config/session_secret.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"

namespace quorvel::auth {

namespace {

constexpr std::int64_t KEPT_SECONDS = KNOWN_PLACE_DAYS * 24 * 60 * 60;
constexpr std::int64_t READ_EVERY_SECONDS = 60;
constexpr std::int64_t READ_WHOLE_EVERY_SECONDS = 600;
// The labels of the keys of places and of networks (the places' earlier
// form, a whole /24, had another, so none of them matches an address now).
constexpr const char* PLACES_LABEL = "quorvel known sign-in places v2";
constexpr const char* NETWORKS_LABEL = "quorvel known sign-in networks v1";
constexpr const char* VOUCHES_LABEL = "quorvel known sign-in network vouches v1";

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
    cur.execute(std::string("ALTER TABLE ") + KNOWN_PLACES_TABLE + " ADD COLUMN IF NOT EXISTS conta TEXT");
    cur.execute(std::string("CREATE INDEX IF NOT EXISTS idx_quorvel_login_lugar_conta ON ") + KNOWN_PLACES_TABLE +
                " (conta)");
    // A login's vouch for a network: the network's key (rows without it and
    // without a login, the networks of before, are read as nothing).
    cur.execute(std::string("ALTER TABLE ") + KNOWN_PLACES_TABLE + " ADD COLUMN IF NOT EXISTS rede TEXT");
  });
}

std::string place_network(std::string_view address) { return address_key(address); }

std::string client_network(std::string_view address) {
  // A place's own form (an IPv6 /64) lies inside its /48.
  address = address.substr(0, address.find('/'));
  const auto ranges = network_ranges(address, {{16, 48, 0, 0}});
  return ranges.empty() ? std::string() : ranges.front();
}

KnownPlaces::KnownPlaces(std::string secret, Clock clock, std::size_t max_places)
    : secret_(std::move(secret)), clock_(std::move(clock)), max_places_(std::max<std::size_t>(max_places, 1)) {}

std::string KnownPlaces::hmac_key(const char* label) const {
  return digest::hmac_sha256(secret_.empty() ? config::session_secret() : secret_, label);
}

std::string KnownPlaces::key_of(std::string_view alias, std::string_view login, std::string_view address) const {
  return digest::hmac_sha256_hex(hmac_key(PLACES_LABEL), hashed_text(alias, login, place_network(address)));
}

// A network's key is of another label: no place's key is ever a network's.
std::string KnownPlaces::network_key_of(std::string_view alias, std::string_view address) const {
  const std::string network = client_network(address);
  if (network.empty()) return {};
  return digest::hmac_sha256_hex(hmac_key(NETWORKS_LABEL), hashed_text(alias, "", network));
}

std::string KnownPlaces::account_of(std::string_view login) const {
  return digest::hmac_sha256_hex(hmac_key(PLACES_LABEL), "conta " + hashed_text("", login, ""));
}

void KnownPlaces::keep(const std::string& key, Seen seen) {
  auto [it, added] = seen_.try_emplace(key, seen);
  if (!added) {
    it->second.at = std::max(it->second.at, seen.at);
    if (!seen.conta.empty()) it->second.conta = std::move(seen.conta);
    it->second.stored = it->second.stored || seen.stored;
    return;
  }
  if (seen_.size() <= max_places_) return;
  auto oldest = std::min_element(seen_.begin(), seen_.end(),
                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
  seen_.erase(oldest);
}

void KnownPlaces::keep_vouch(const std::string& network, Seen seen) {
  auto [it, added] = networks_[network].try_emplace(seen.conta, seen);
  if (!added) {
    it->second.at = std::max(it->second.at, seen.at);
    it->second.stored = it->second.stored || seen.stored;
    return;
  }
  if (++vouch_count_ <= max_places_) return;
  auto of = networks_.begin();
  auto oldest = of->second.begin();
  for (auto n = networks_.begin(); n != networks_.end(); ++n) {
    for (auto v = n->second.begin(); v != n->second.end(); ++v) {
      if (v->second.at < oldest->second.at) of = n, oldest = v;
    }
  }
  erase_vouch(of, oldest);
}

void KnownPlaces::erase_vouch(std::unordered_map<std::string, Vouches>::iterator network, Vouches::iterator vouch) {
  network->second.erase(vouch);
  --vouch_count_;
  if (network->second.empty()) networks_.erase(network);
}

void KnownPlaces::drop_vouches(const std::function<bool(const Seen&)>& dropped) {
  for (auto it = networks_.begin(); it != networks_.end();) {
    vouch_count_ -= std::erase_if(it->second, [&](const auto& item) { return dropped(item.second); });
    it = it->second.empty() ? networks_.erase(it) : std::next(it);
  }
}

// The networks other than `except` a login vouches for within the kept days.
std::size_t KnownPlaces::vouches_of(const std::string& conta, const std::string& except, std::int64_t now) const {
  std::size_t n = 0;
  for (const auto& [network, vouches] : networks_) {
    if (network == except) continue;
    const auto it = vouches.find(conta);
    if (it != vouches.end() && now - it->second.at <= KEPT_SECONDS) ++n;
  }
  return n;
}

// Reads the places signed in from since the last read; the whole table the
// first time and every ten minutes (then the places nobody signed in from
// for the whole period go, and so do those another process forgot). One try
// reads while the others go on with what is in memory; a table that cannot
// be read is read again at a try a minute later.
void KnownPlaces::refresh(std::int64_t now) {
  std::int64_t since = 0;
  bool whole = false, first = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (reading_ || (read_at_ != 0 && now - read_at_ < READ_EVERY_SECONDS)) return;
    first = read_at_ == 0;
    whole = first || now - whole_read_at_ >= READ_WHOLE_EVERY_SECONDS;
    since = whole ? now - KEPT_SECONDS : read_at_ - READ_EVERY_SECONDS;
    read_at_ = now;
    reading_ = true;
  }
  struct Read {
    std::string key;     // a place's (empty: a vouch)
    std::string network;  // a vouch's
    Seen seen;
  };
  std::vector<Read> read;
  bool done = false;
  try {
    if (whole) {
      db::execute(std::string("DELETE FROM ") + KNOWN_PLACES_TABLE + " WHERE visto_em < TO_TIMESTAMP($1)", {since});
    }
    const auto rows = db::fetch_all(
        std::string("SELECT chave, COALESCE(conta, '') AS conta, COALESCE(rede, '') AS rede, "
                    "EXTRACT(EPOCH FROM visto_em)::BIGINT AS visto FROM ") +
            KNOWN_PLACES_TABLE + " WHERE visto_em >= TO_TIMESTAMP($1) AND conta IS NOT NULL",
        {since});
    for (const auto& row : rows) {
      const std::string network = row["rede"].get<std::string>();
      read.push_back({network.empty() ? row["chave"].get<std::string>() : std::string(), network,
                      Seen{row["visto"].get<std::int64_t>(), row["conta"].get<std::string>(), true}});
    }
    done = true;
  } catch (const std::exception& e) {
    // The own database that cannot be used is told once by the process's notice.
    if (!db::put_off_by_outage(e))
      log::warn_with_trace(*spdlog::default_logger(), e, "Lugares de acesso conhecidos nao lidos agora: {}",
                           log::safe(e.what()));
  }
  std::lock_guard<std::mutex> g(lock_);
  if (whole && done) {
    // A later whole read drops what the table no longer has (what was
    // written since the read began, or could not be written, stays).
    if (!first) {
      std::erase_if(seen_, [&](const auto& item) { return item.second.stored && item.second.at < now; });
      drop_vouches([&](const Seen& v) { return v.stored && v.at < now; });
    }
    whole_read_at_ = now;
  }
  for (auto& r : read) {
    if (r.network.empty()) {
      keep(r.key, std::move(r.seen));
    } else {
      keep_vouch(r.network, std::move(r.seen));
    }
  }
  reading_ = false;
}

// Whether `key` was signed in from within the kept days (an older one is forgotten).
bool KnownPlaces::seen_lately(Seens& memory, const std::string& key, std::int64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = memory.find(key);
  if (it == memory.end()) return false;
  if (now - it->second.at > KEPT_SECONDS) {
    memory.erase(it);
    return false;
  }
  return true;
}

std::string KnownPlaces::known_key(std::string_view alias, std::string_view login, std::string_view address) {
  const std::int64_t now = clock_ ? clock_() : system_now();
  refresh(now);
  std::string key = key_of(alias, login, address);
  return seen_lately(seen_, key, now) ? key : std::string();
}

// The logins that vouch for the network within the kept days, counted up to
// STAFF_VOUCHERS (a try reads no more of a busy network's; older vouches go
// at the whole reads).
std::size_t KnownPlaces::network_vouchers(std::string_view alias, std::string_view address) {
  const std::int64_t now = clock_ ? clock_() : system_now();
  refresh(now);
  const std::string key = network_key_of(alias, address);
  if (key.empty()) return 0;
  std::lock_guard<std::mutex> g(lock_);
  auto it = networks_.find(key);
  if (it == networks_.end()) return 0;
  std::size_t n = 0;
  for (auto v = it->second.begin(); v != it->second.end() && n < STAFF_VOUCHERS; ++v) {
    if (now - v->second.at <= KEPT_SECONDS) ++n;
  }
  return n;
}

void KnownPlaces::store(const std::string& key, const std::string& conta, std::int64_t now) {
  bool stored = false;
  std::exception_ptr outage;
  try {
    db::execute(std::string("INSERT INTO ") + KNOWN_PLACES_TABLE +
                    " (chave, conta, visto_em) VALUES ($1, $2, TO_TIMESTAMP($3)) "
                    "ON CONFLICT (chave) DO UPDATE SET conta = EXCLUDED.conta, visto_em = GREATEST(" +
                    KNOWN_PLACES_TABLE + ".visto_em, EXCLUDED.visto_em)",
                {key, conta.empty() ? db::Param() : db::Param(conta), now});
    stored = true;
  } catch (const std::exception& e) {
    // The own database gone away, or too busy to answer within the
    // sign-in's bound, is the sign-in's failure (the next statement would
    // meet it): kept in memory, then raised.
    if (db::own_database_unavailable(e) || db::own_statement_took_too_long(e)) outage = std::current_exception();
    else
      log::warn_with_trace(*spdlog::default_logger(), e, "Lugar de acesso conhecido nao gravado: {}",
                           log::safe(e.what()));
  }
  std::lock_guard<std::mutex> g(lock_);
  keep(key, Seen{now, conta, stored});
  if (outage) std::rethrow_exception(outage);
}

// Writes a login's vouch for a network unless the table holds vouches of the
// login for as many other networks within the kept days (another process's,
// say): answers whether the table holds it. The login's vouches are written
// one at a time, so tries that succeed together count each other.
bool KnownPlaces::store_vouch(const std::string& key, const std::string& conta, const std::string& network,
                              std::int64_t now) {
  bool held = false;
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute("SELECT pg_advisory_xact_lock(hashtext('quorvel_login_lugar'), hashtext($1))", {conta});
    const std::string table = KNOWN_PLACES_TABLE;
    held = cur.execute("INSERT INTO " + table +
                           " (chave, conta, rede, visto_em) SELECT $1, $2, $3, TO_TIMESTAMP($4) "
                           "WHERE EXISTS (SELECT 1 FROM " + table + " WHERE chave = $1) OR (SELECT COUNT(*) FROM " +
                           table + " WHERE conta = $2 AND rede IS NOT NULL AND rede <> $3 AND visto_em >= "
                           "TO_TIMESTAMP($5)) < $6 "
                           "ON CONFLICT (chave) DO UPDATE SET visto_em = GREATEST(" + table +
                           ".visto_em, EXCLUDED.visto_em) RETURNING chave",
                       {key, conta, network, now, now - KEPT_SECONDS,
                        static_cast<std::int64_t>(KNOWN_NETWORKS_PER_LOGIN)})
               .fetchone()
               .has_value();
  });
  return held;
}

// A login's vouch for its network: kept fresh if it has one, else taken while
// it vouches for fewer than KNOWN_NETWORKS_PER_LOGIN others (held in memory
// before it is written, so that its tries at once count each other).
void KnownPlaces::vouch(std::string_view alias, std::string_view login, const std::string& conta,
                        const std::string& network, std::int64_t now) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = networks_.find(network);
    const bool has = it != networks_.end() && it->second.contains(conta);
    if (!has && vouches_of(conta, network, now) >= KNOWN_NETWORKS_PER_LOGIN) return;
    keep_vouch(network, Seen{now, conta, false});
  }
  const std::string key = digest::hmac_sha256_hex(hmac_key(VOUCHES_LABEL), hashed_text(alias, login, network));
  bool held = true, stored = false;
  std::exception_ptr outage;
  try {
    held = stored = store_vouch(key, conta, network, now);
  } catch (const std::exception& e) {
    if (db::own_database_unavailable(e) || db::own_statement_took_too_long(e))
      outage = std::current_exception();  // as a place's (store)
    else
      log::warn_with_trace(*spdlog::default_logger(), e, "Rede de acesso conhecida nao gravada: {}",
                           log::safe(e.what()));
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    if (auto it = networks_.find(network); it != networks_.end()) {
      if (auto v = it->second.find(conta); v != it->second.end()) {
        if (!held) erase_vouch(it, v);
        else if (stored) v->second.stored = true;
      }
    }
  }
  if (outage) std::rethrow_exception(outage);
}

// The place is the login's; the network is the client's while its logins vouch for it (each vouch goes with its
// login).
void KnownPlaces::remember(std::string_view alias, std::string_view login, std::string_view address) {
  const std::int64_t now = clock_ ? clock_() : system_now();
  const std::string conta = account_of(login);
  store(key_of(alias, login, address), conta, now);
  if (const std::string network = network_key_of(alias, address); !network.empty())
    vouch(alias, login, conta, network, now);
}

void KnownPlaces::forget_login(std::string_view login) {
  const std::string conta = account_of(login);
  db::execute(std::string("DELETE FROM ") + KNOWN_PLACES_TABLE + " WHERE conta = $1", {conta});
  std::lock_guard<std::mutex> g(lock_);
  std::erase_if(seen_, [&](const auto& item) { return item.second.conta == conta; });
  drop_vouches([&](const Seen& v) { return v.conta == conta; });
}

void KnownPlaces::reload() {
  std::lock_guard<std::mutex> g(lock_);
  seen_.clear();
  networks_.clear();
  vouch_count_ = 0;
  read_at_ = 0;
  whole_read_at_ = 0;
  reading_ = false;
}

KnownPlaces& known_places() {
  static KnownPlaces places;
  return places;
}

}  // namespace quorvel::auth
