/*
 * Ties a session payload to a table row keyed by the SHA-256 of its id: opening inserts the row, a
 * check reads and refreshes it, and a logout, the end of a user's sessions or a purge deletes it.
 * A logout the database could not take waits in kept_closes(), which the check consults before it
 * touches the table. Check, purge and background writer drain that store alike: delete the rows in
 * a transaction, then forget the hashes once db::cursor has returned. Starting and stopping the
 * writer share one process-wide state.
 */
#include "auth/server_sessions.hpp"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "auth/kept_closes.hpp"
#include "auth/record_fields.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "db/wait_bound.hpp"
#include "platform/digest.hpp"
#include "platform/join.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace quorvel::auth {

using nlohmann::ordered_json;

namespace {

// The table keeps the digest of the id, never the id itself.
std::string id_digest(const Session& session) {
  // A missing, non-string or empty id gives an empty hash, which the check takes as not alive and
  // the logout as nothing to do.
  const ordered_json& sid = field_of(session, SESSION_ID_KEY);
  if (!sid.is_string() || sid.get_ref<const std::string&>().empty()) return "";
  return digest::sha256_hex(sid.get_ref<const std::string&>());
}

// The user id of a payload or value as a whole number, or none.
std::optional<long long> user_number(const ordered_json& value) { return common::whole_number(value); }

// Deletes the rows of the closes kept, in the cursor's transaction; the ones
// written are forgotten once it commits (the caller's part).
std::set<std::string> write_kept_closes(db::Cursor& cur) {
  // Works on a copy of the store, so a close kept while the deletes run is not in the returned set
  // and cannot be forgotten unwritten.
  const std::set<std::string> written = kept_closes().all();
  // A hash whose row is already gone deletes nothing and still counts as written, so two processes
  // may drain the same close.
  for (const auto& hash : written)
    cur.execute(std::string("DELETE FROM ") + SESSIONS_TABLE + " WHERE sessao_hash = $1", {hash});
  return written;
}

// The background writer of the closes kept (one a process, never destroyed).
struct KeptClosesWriter {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  // Set under the mutex before the thread starts and cleared by the thread at its last look, so a
  // joinable thread with this false has no work left.
  bool running = false;
  bool stopping = false;
};

KeptClosesWriter& writer() {
  // Left on the heap for good: destroying a joinable std::thread at process exit would end the
  // program through std::terminate.
  static auto* w = new KeptClosesWriter();
  return *w;
}

void write_kept_closes_until_none(KeptClosesWriter& w) {
  // Linux takes at most 15 characters in a thread name, which this one fills exactly.
  pthread_setname_np(pthread_self(), "quorvel-encerra");
  bool told = false;
  for (;;) {
    {
      // Looked at under the writer's lock: a close kept after this look
      // finds the writer ended and starts it again.
      std::lock_guard lock(w.mutex);
      if (w.stopping || kept_closes().all().empty()) {
        w.running = false;
        return;
      }
    }
    // The mutex is free during the database work, so a start or stop never waits on it for a slow
    // statement. A failure skips the forget, and the same hashes are tried again on the next pass.
    try {
      std::set<std::string> written;
      db::cursor(true, [&](db::Cursor& cur) { written = write_kept_closes(cur); });
      kept_closes().forget(written);
      told = false;
    } catch (const std::exception& e) {
      // The own database away is told once by the process's outage notice.
      if (!db::put_off_by_outage(e) && !told) {
        told = true;
        log::error_with_trace(*spdlog::default_logger(), e,
                              "Falha ao gravar no banco as sessoes encerradas sem ele; nova tentativa a cada {} s",
                              KEPT_CLOSES_RETRY.count());
      }
    }
    std::unique_lock lock(w.mutex);
    // The predicate lets a stop requested before the wait end it at once. After a successful pass
    // the thread still waits here before it looks again and ends.
    w.wake.wait_for(lock, KEPT_CLOSES_RETRY, [&] { return w.stopping; });
  }
}

// Whole seconds, the fraction dropped, as text the SQL casts to bigint: 1.5 hours gives "5400".
std::string idle_seconds_text() { return std::to_string(static_cast<long long>(session_idle_hours() * 3600.0)); }

}  // namespace

double session_idle_hours() {
  const char* v = std::getenv(SESSION_IDLE_ENV);
  if (!v || !*v) return SESSION_IDLE_DEFAULT_H;
  char* end = nullptr;
  const double hours = std::strtod(v, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // The whole value must be a number, trailing blanks aside: "8 " gives 8, while "8h", "inf", "0"
  // and "-1" give the default.
  if (!end || *end != '\0' || !std::isfinite(hours) || hours <= 0) return SESSION_IDLE_DEFAULT_H;
  return hours;
}

void ensure_server_sessions_schema() {
  db::cursor(true, [](db::Cursor& cur) {
    cur.execute(std::string("CREATE TABLE IF NOT EXISTS ") + SESSIONS_TABLE +
                " ("
                " sessao_hash TEXT PRIMARY KEY,"
                " id_usuario INTEGER NOT NULL REFERENCES public.cd_usuarios(id_usuario) ON DELETE CASCADE,"
                " criada_em TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
                " usada_em TIMESTAMPTZ NOT NULL DEFAULT NOW())");
    // Serves the delete by user in end_user_sessions; the next index serves the purge by last use.
    cur.execute(std::string("CREATE INDEX IF NOT EXISTS idx_quorvel_sessao_usuario_usuario ON ") + SESSIONS_TABLE +
                " (id_usuario)");
    cur.execute(std::string("CREATE INDEX IF NOT EXISTS idx_quorvel_sessao_usuario_usada ON ") + SESSIONS_TABLE +
                " (usada_em)");
  });
}

bool claims_login(const Session& session) {
  return session.is_object() &&
         (json::truthy(field_of(session, "login")) || json::truthy(field_of(session, "access_true")));
}

void open_server_session(Session& session) {
  const std::string sid = new_token();
  db::execute(std::string("INSERT INTO ") + SESSIONS_TABLE + " (sessao_hash, id_usuario) VALUES ($1, $2)",
              {digest::sha256_hex(sid), db::Param::from_json(field_of(session, "id"))});
  // Stored only after the insert succeeded, so a failed one leaves the payload without an id the
  // table does not know.
  session[SESSION_ID_KEY] = sid;
}

bool server_session_alive(const Session& session) {
  const std::string hash = id_digest(session);
  const auto user = user_number(field_of(session, "id"));
  // A kept close refuses the session even while its row is still in the table.
  if (hash.empty() || !user || kept_closes().kept(hash)) return false;
  bool alive = false;
  std::set<std::string> written;
  db::cursor(true, [&](db::Cursor& cur) {
    // If this session's close was kept after the test above, its row goes here, before the count
    // looks for it.
    written = write_kept_closes(cur);
    // One statement: the check, and the mark of use when the last one is a minute old.
    const auto row = cur.execute(std::string("WITH viva AS (SELECT sessao_hash, usada_em FROM ") + SESSIONS_TABLE +
                                     " WHERE sessao_hash = $1 AND id_usuario = $2"
                                     " AND usada_em > NOW() - make_interval(secs => $3::bigint)),"
                                     " marca AS (UPDATE " +
                                     SESSIONS_TABLE +
                                     " s SET usada_em = NOW() FROM viva WHERE s.sessao_hash = viva.sessao_hash"
                                     " AND viva.usada_em < NOW() - INTERVAL '1 minute' RETURNING 1)"
                                     " SELECT COUNT(*) AS n FROM viva",
                                 {hash, *user, idle_seconds_text()})
                         .fetchone();
    // The hash is the primary key, so the count is 0 or 1. With the 12-hour default, a row used 30
    // seconds ago counts and is not rewritten, one used 90 seconds ago counts and is marked, and
    // one used 13 hours ago gives 0.
    alive = row && field_of(*row, "n").is_number() && field_of(*row, "n").get<long long>() > 0;
  });
  kept_closes().forget(written);
  return alive;
}

void close_server_session(const Session& session) {
  const std::string hash = id_digest(session);
  if (hash.empty()) return;
  try {
    db::execute(std::string("DELETE FROM ") + SESSIONS_TABLE + " WHERE sessao_hash = $1", {hash});
  } catch (const std::exception& e) {
    if (db::own_database_unavailable(e)) {
      // Keeping comes before starting the writer, which returns at once when nothing is kept. If
      // the close cannot be kept, the 503 replaces the database's error; otherwise that error goes
      // on to the caller.
      if (!kept_closes().keep(hash)) throw common::HttpError(503, LOGOUT_NOT_KEPT);
      start_writing_kept_closes();
    }
    throw;
  }
}

void start_writing_kept_closes() {
  KeptClosesWriter& w = writer();
  std::lock_guard lock(w.mutex);
  if (w.running || kept_closes().all().empty()) return;
  // Assigning over a joinable std::thread would terminate the process. Joining under the lock
  // cannot deadlock, as the ended thread does not take the mutex again.
  if (w.thread.joinable()) w.thread.join();  // ended by itself, its last look done
  w.stopping = false;
  w.running = true;
  w.thread = std::thread([&w] { write_kept_closes_until_none(w); });
}

void stop_writing_kept_closes() {
  KeptClosesWriter& w = writer();
  platform::stop_and_join(w.mutex, w.stopping, w.wake, w.thread);
}

long long end_user_sessions(const ordered_json& user_id) {
  const auto user = user_number(user_id);
  // An id that is not a whole number ends no session and never reaches the database.
  if (!user) return 0;
  long long n = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    n = cur.execute(std::string("DELETE FROM ") + SESSIONS_TABLE + " WHERE id_usuario = $1", {*user})
            .rowcount();
  });
  return n;
}

long long purge_expired_sessions() {
  long long n = 0;
  std::set<std::string> written;
  const db::WaitBound waits(PURGE_WAITS);
  db::cursor(true, [&](db::Cursor& cur) {
    const auto on_the_server = std::chrono::duration_cast<std::chrono::milliseconds>(PURGE_WAITS - std::chrono::seconds(1));
    // The limit is 4000 ms, and the true makes it local to this transaction, so later users of the
    // connection do not inherit it.
    cur.execute("SELECT set_config('statement_timeout', $1, true)", {std::to_string(on_the_server.count())});
    written = write_kept_closes(cur);
    // Only idle rows are counted; those deleted for kept closes are not in the result.
    n = cur.execute(std::string("DELETE FROM ") + SESSIONS_TABLE +
                        " WHERE usada_em < NOW() - make_interval(secs => $1::bigint)",
                    {idle_seconds_text()})
            .rowcount();
  });
  kept_closes().forget(written);
  return n;
}

}  // namespace quorvel::auth
