/*
 * Stores which clients a migration run skipped and answers, per request, whether one of them is
 * asking. A run replaces the whole table and then drops this process's copy; lookups reduce the
 * base to its suffix and compare it with that copy, reloading it from the table when it is dropped
 * or too old. The report bypasses the copy and reads the table directly.
 */
#include "db/migrations/skipped_clients.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "db/db.hpp"
#include "platform/ascii.hpp"

namespace quorvel::db {

using nlohmann::ordered_json;

namespace {

const std::string kTable = std::string("public.") + SKIPPED_CLIENTS_TABLE;

// How long a process trusts its copy of the record: another process's run
// shows within this time.
constexpr std::chrono::seconds kCopyLifetime{5};

struct Kept {
  long long id_cliente;
  std::string sufixo;
  std::string mantido_sufixo;
};

// Guards the three variables below, which change together.
std::mutex g_copy_mutex;
std::vector<Kept> g_copy;
std::chrono::steady_clock::time_point g_copy_read{};
bool g_copy_valid = false;

// The suffix of a base given raw or as a suffix; empty when it names no tables.
std::string suffix_of(std::string_view base) {
  std::string_view s = base;
  const std::string trimmed = ascii::trim(std::string(s));
  // `s` views `trimmed`, so that string must outlive it. "  __abc " becomes "abc" before the
  // reduction; "___" becomes empty.
  s = trimmed;
  while (!s.empty() && s.front() == '_') s.remove_prefix(1);
  if (s.empty()) return "";
  try {
    return db::safe_base_suffix(s);
  } catch (const std::invalid_argument&) {
    return "";
  }
}

std::vector<Kept> read_record() {
  std::vector<Kept> out;
  // Before the first run of this build the table does not exist: nobody is skipped.
  if (!db::table_exists(SKIPPED_CLIENTS_TABLE)) return out;
  for (const auto& row : db::fetch_all("SELECT id_cliente, sufixo, mantido_sufixo FROM " + kTable)) {
    out.push_back({row["id_cliente"].get<long long>(), row["sufixo"].get<std::string>(),
                   row["mantido_sufixo"].get<std::string>()});
  }
  return out;
}

std::vector<Kept> current_copy() {
  std::lock_guard lock(g_copy_mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!g_copy_valid || now - g_copy_read > kCopyLifetime) {
    // Read with the mutex held, so concurrent callers wait for one query instead of each sending
    // their own. If it throws, the time and flag stay as they were and the next call reads again.
    g_copy = read_record();
    g_copy_read = now;
    g_copy_valid = true;
  }
  return g_copy;
}

}  // namespace

void record_skipped_clients(const std::vector<SkippedClient>& skipped) {
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute("CREATE TABLE IF NOT EXISTS " + kTable +
                " ("
                " id_cliente BIGINT PRIMARY KEY,"
                " base TEXT NOT NULL,"
                " sufixo TEXT NOT NULL,"
                " mantido BIGINT NOT NULL,"
                " mantido_sufixo TEXT NOT NULL,"
                " mensagem TEXT NOT NULL,"
                " registrado_em TIMESTAMPTZ NOT NULL DEFAULT NOW())");
    cur.execute("DELETE FROM " + kTable);
    // id_cliente is the primary key: a client listed twice makes the insert fail.
    for (const auto& s : skipped) {
      cur.execute("INSERT INTO " + kTable +
                      " (id_cliente, base, sufixo, mantido, mantido_sufixo, mensagem) VALUES ($1, $2, $3, $4, $5, $6)",
                  {s.id_cliente, s.base, s.sufixo, s.mantido, s.mantido_sufixo, s.mensagem});
    }
  });
  // Dropped after the writes; any earlier, a lookup could refill the copy with the old rows.
  detail::_forget_skipped_clients();
}

ordered_json skipped_clients_report() {
  ordered_json out = ordered_json::array();
  if (!db::table_exists(SKIPPED_CLIENTS_TABLE)) return out;
  for (auto& row : db::fetch_all("SELECT id_cliente, base, mensagem, registrado_em FROM " + kTable +
                                 " ORDER BY id_cliente")) {
    out.push_back(std::move(row));
  }
  return out;
}

bool client_skipped(long long id_cliente, std::string_view base) {
  const std::string suffix = suffix_of(base);
  if (suffix.empty()) return false;
  for (const auto& k : current_copy()) {
    if (k.sufixo != suffix) continue;
    // Say client 7 was skipped with suffix "a". Id 7 matches and id 8 does not; id 0 matches only
    // if the keeper's suffix differs from "a", since otherwise the request could be the keeper's.
    if (id_cliente != 0 ? k.id_cliente == id_cliente : k.mantido_sufixo != suffix) return true;
  }
  return false;
}

void detail::_forget_skipped_clients() {
  std::lock_guard lock(g_copy_mutex);
  g_copy.clear();
  g_copy_valid = false;
}

}  // namespace quorvel::db
