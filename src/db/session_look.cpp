// The look at a silent session: one at a time at each server, through a new
// connection of the server's own keywords.
#include "db/session_look.hpp"

#include <libpq-fe.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel::db::detail {

namespace {

// Set while a thread looks at a silent session.
thread_local bool t_looking = false;

// One look at a time at each server, none for a while after one whose
// server did not answer (a server held still: every look would wait the
// same, and is told what that one found).
struct LookGate {
  bool busy = false;
  bool silent = false;  // what the last look found: the server silent
  WaitClock::time_point quiet_until{};
};

struct LookGates {
  std::mutex lock;
  std::map<std::string, LookGate> by_server;
};

LookGates& look_gates() {
  static auto* gates = new LookGates();  // never destroyed: a look may run at exit
  return *gates;
}

constexpr int kLookConnectS = 2;
constexpr std::size_t kLookGatesKept = 64;

// The server a look reaches, by the keywords that name it.
std::string server_of(const Keywords& kw) {
  std::string out;
  for (const char* key : {"host", "hostaddr", "port", "dbname", "user"}) {
    const auto it = kw.find(key);
    out.append(it == kw.end() ? "" : it->second).append("\x1f");
  }
  return out;
}

// The gate of `server`, the gates of servers no look waits on forgotten
// past a few; the caller holds the lock.
LookGate& gate_of(LookGates& gates, const std::string& server) {
  if (gates.by_server.size() > kLookGatesKept) {
    const auto now = WaitClock::now();
    std::erase_if(gates.by_server, [&](const auto& g) { return !g.second.busy && g.second.quiet_until < now; });
  }
  return gates.by_server[server];
}

}  // namespace

bool looking() { return t_looking; }

// Asks the server of `server` (its connect keywords) through a new
// connection about the session of backend `pid`: cut when the server has no
// such session, or it has been idle for more than a second (the statement
// never reached it, or its answer never reached us), or it is blocked
// sending to us; its server is then told to end it. Working while it runs
// anything else (a statement waiting on a lock included); silent when the
// look's connection was left unanswered its whole bound; unknown when the
// look could not be made otherwise (another look at the server under way, a
// pooler in between that hides the server's sessions, another role's).
SessionSeen look_at_session(int pid, Keywords kw, Origin origin) {
  auto& gates = look_gates();
  const std::string server = server_of(kw);
  {
    std::lock_guard<std::mutex> g(gates.lock);
    LookGate& gate = gate_of(gates, server);
    if (WaitClock::now() < gate.quiet_until) return gate.silent ? SessionSeen::silent : SessionSeen::unknown;
    if (gate.busy) return SessionSeen::unknown;
    gate.busy = true;
  }
  struct Done {
    LookGates& gates;
    const std::string& server;
    ~Done() {
      std::lock_guard<std::mutex> g(gates.lock);
      gate_of(gates, server).busy = false;
      t_looking = false;
    }
  } done{gates, server};
  t_looking = true;
  const auto began = WaitClock::now();
  bool opened = false;
  try {
    kw["connect_timeout"] = std::to_string(kLookConnectS);
    kw["application_name"] = "quorvel-aps:db:olhar";
    kw.try_emplace("client_encoding", "UTF8");
    const WaitBound bound{std::chrono::seconds(2 * kLookConnectS)};
    auto look = Connection::open(kw, origin);
    opened = true;
    look->set_autocommit(true);
    const Result r = look->exec(
        "SELECT pg_backend_pid() = $2::int AS direct, a.pid IS NULL AS gone, a.state, a.wait_event, "
        "clock_timestamp() - a.state_change > interval '1 second' AS quiet "
        "FROM (SELECT 1) one LEFT JOIN pg_stat_activity a ON a.pid = $1::int",
        {pid, PQbackendPID(look->native())});
    if (r.rows.empty() || r.rows[0]["direct"] != true) return SessionSeen::unknown;
    const Row& row = r.rows[0];
    const bool gone = row["gone"] == true;
    if (!gone && !row["state"].is_string()) return SessionSeen::unknown;  // another role's session
    const std::string state = gone ? "" : row["state"].get<std::string>();
    const bool idle = state.rfind("idle", 0) == 0 && row["quiet"] == true;
    const bool writing = state == "active" && row["wait_event"] == "ClientWrite";
    if (!gone && !idle && !writing) return SessionSeen::working;
    if (gone) return SessionSeen::cut;
    // Cut only once its server has ended it: what it did of an open
    // transaction is then rolled back, and holds no lock a new session waits on.
    look->exec("SELECT pg_terminate_backend($1::int)", {pid});
    for (int tries = 0; tries < 20; ++tries) {
      if (look->exec("SELECT 1 FROM pg_stat_activity WHERE pid = $1::int", {pid}).rows.empty()) return SessionSeen::cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return SessionSeen::unknown;
  } catch (const DbError& e) {
    if (e.unanswered()) {
      // Silent only when its open waited its whole bound (not one its caller's deadline cut short).
      const bool silent = !opened && WaitClock::now() - began >= std::chrono::seconds(kLookConnectS);
      std::lock_guard<std::mutex> g(gates.lock);
      LookGate& gate = gate_of(gates, server);
      gate.quiet_until = WaitClock::now() + std::chrono::seconds(kLookConnectS);
      gate.silent = silent;
      if (silent) return SessionSeen::silent;
    }
  } catch (...) {
    // No look could be made: the wait goes on.
  }
  return SessionSeen::unknown;
}


}  // namespace quorvel::db::detail
