// The look at a silent session: one at a time at each server, through a new
// connection of the server's own keywords.
#include "db/session_look.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel::db::detail {

namespace {

// Set while a thread looks at a silent session, with the socket of the
// connection it looks for (-1: none).
thread_local bool t_looking = false;
thread_local int t_answer_fd = -1;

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

// How long what a look found of a server that left its open unanswered
// is told to the other looks at it without one of their own.
constexpr int kLookQuietS = 2;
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

// The connect bound an open of `kw` waits for each server, as libpq
// applies it: its connect_timeout (the keyword, else PGCONNECT_TIMEOUT), at
// least 2 s, else the default one.
std::chrono::seconds connect_bound(const Keywords& kw) {
  const auto given = kw.find("connect_timeout");
  const char* text = given != kw.end() ? given->second.c_str() : std::getenv("PGCONNECT_TIMEOUT");
  return connect_timeout_of(text).value_or(default_connect_timeout());
}

}  // namespace

bool looking() { return t_looking; }

int watched_answer() { return t_answer_fd; }

// Asks the server of `kw` (its connect keywords) through a new connection
// about the session of backend `pid`. Our own socket is read first, and again
// before any judgement: an answer that has begun to come is
// working, and so is one that comes while the look is under way (its waits
// end as soon as `answer_fd` can be read). Cut when the server has no such
// session, or it has been idle since more than a second before the look
// began (its answer, were it sent, would be here by now), or it is blocked
// sending to us while nothing reaches us; its server is then told to end it.
// Working while it runs anything else (a statement waiting on a lock
// included). The look's open has the server's own connect bound (the
// keywords' connect_timeout, else the default one), within the waiter's
// deadline: silent only when it waited that whole bound unanswered; an open
// ended sooner (the waiter's deadline, an answer come) tells nothing.
// Unknown when the look could not be made otherwise (another look at the
// server under way, a pooler in between that hides the server's sessions,
// another role's).
SessionSeen look_at_session(int pid, Keywords kw, Origin origin, int answer_fd) {
  const auto answer_came = [answer_fd] {
    pollfd p{answer_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  const auto began = WaitClock::now();
  if (answer_came()) return SessionSeen::working;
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
      t_answer_fd = -1;
    }
  } done{gates, server};
  t_looking = true;
  t_answer_fd = answer_fd;
  const auto open_bound = connect_bound(kw);
  try {
    kw["application_name"] = "quorvel-aps:db:olhar";
    kw.try_emplace("client_encoding", "UTF8");
    const WaitBound bound{2 * open_bound};
    const auto opening = WaitClock::now();
    std::unique_ptr<Connection> look;
    try {
      look = Connection::open(kw, origin);
    } catch (const DbError& e) {
      if (!e.unanswered() || answer_came()) throw;
      // Silent only when its open waited its whole bound (not one its
      // waiter's deadline cut short).
      const bool silent = WaitClock::now() - opening >= open_bound;
      std::lock_guard<std::mutex> g(gates.lock);
      LookGate& gate = gate_of(gates, server);
      gate.quiet_until = WaitClock::now() + std::chrono::seconds(kLookQuietS);
      gate.silent = silent;
      return silent ? SessionSeen::silent : SessionSeen::unknown;
    }
    look->set_autocommit(true);
    const double looked_s = std::chrono::duration<double>(WaitClock::now() - began).count();
    const Result r = look->exec(
        "SELECT pg_backend_pid() = $2::int AS direct, a.pid IS NULL AS gone, a.state, a.wait_event, "
        "a.state_change < clock_timestamp() - make_interval(secs => $3::float8) - interval '1 second' AS quiet "
        "FROM (SELECT 1) one LEFT JOIN pg_stat_activity a ON a.pid = $1::int",
        {pid, PQbackendPID(look->native()), looked_s});
    if (r.rows.empty() || r.rows[0]["direct"] != true) return SessionSeen::unknown;
    const Row& row = r.rows[0];
    const bool gone = row["gone"] == true;
    if (!gone && !row["state"].is_string()) return SessionSeen::unknown;  // another role's session
    const std::string state = gone ? "" : row["state"].get<std::string>();
    const bool idle = state.rfind("idle", 0) == 0 && row["quiet"] == true;
    const bool writing = state == "active" && row["wait_event"] == "ClientWrite";
    if (!gone && !idle && !writing) return SessionSeen::working;
    // What came meanwhile is read before the session is judged.
    if (answer_came()) return SessionSeen::working;
    if (gone) return SessionSeen::cut;
    // Cut only once its server has ended it: what it did of an open
    // transaction is then rolled back, and holds no lock a new session waits on.
    look->exec("SELECT pg_terminate_backend($1::int)", {pid});
    for (int tries = 0; tries < 20; ++tries) {
      if (look->exec("SELECT 1 FROM pg_stat_activity WHERE pid = $1::int", {pid}).rows.empty()) return SessionSeen::cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return SessionSeen::unknown;
  } catch (...) {
    // No look could be made (or it was left for an answer that came): the wait goes on.
  }
  return SessionSeen::unknown;
}

}  // namespace quorvel::db::detail
