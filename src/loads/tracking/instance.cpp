#include "loads/tracking/instance.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>

#include "db/connection.hpp"
#include "db/error_text.hpp"
#include "db/pool.hpp"
#include "db/query.hpp"
#include "db/wait_bound.hpp"
#include "loads/scheduler/console.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::loads {

namespace {

// The longest a look of the keeping thread waits on the database.
constexpr std::chrono::seconds LOOK_WAITS{5};

struct Holder {
  std::mutex lock;
  std::condition_variable wake;
  long long key = 0;  // drawn with the holder, and again in a child process
  std::unique_ptr<db::Connection> conn;
  bool keeping = false;    // the keeping thread runs
  bool released = false;   // the lock was given up: the thread stops
  bool signs = false;      // the lock's session writes the process's sign of life
  std::chrono::milliseconds pause{1000};
  // Since when the lock's session is known lost while the database answered
  // (cut on the way): told, and told again once a new session holds the key.
  std::optional<std::chrono::steady_clock::time_point> lost_since;
};

// The key once drawn, for a reader that must not wait for `lock`.
std::atomic<long long> g_used_key{0};

long long draw_key() {
  std::random_device rd;
  std::uniform_int_distribution<long long> dist(1, (1LL << 62) - 1);
  return dist(rd);
}

// A key of its own for the process, carried by every session it opens on
// the own database from now on (db::set_process_mark): the judgement of a
// run's end counts any of them as the process's life.
void draw_own_key(Holder& h) {
  h.key = draw_key();
  db::set_process_mark(h.key);
}

// A child process starts with nothing held: the session it inherits is its
// parent's (neither to use nor to close), the keeping thread stayed in the
// parent, and a key of its own keeps it from ever waiting on its parent's.
void forget_parent_hold(Holder& h) {
  (void)h.conn.release();
  draw_own_key(h);
  g_used_key.store(0);
  h.keeping = false;
  h.lost_since.reset();
  new (&h.wake) std::condition_variable();  // its waiters stayed in the parent
  h.lock.unlock();
}

// Never destroyed: a record may still be written while the process ends.
Holder& holder() {
  static Holder* const h = [] {
    auto* made = new Holder();
    draw_own_key(*made);
    ::pthread_atfork([] { holder().lock.lock(); }, [] { holder().lock.unlock(); },
                     [] { forget_parent_hold(holder()); });
    return made;
  }();
  return *h;
}

long long key_of(Holder& h) {
  g_used_key.store(h.key);
  return h.key;
}

// The process's sign of life, written on the session that holds its lock
// (so a sign is never written while the lock is not held), with the server's
// clock: what the pages and the recovery read to tell a free key of a live
// process (its session just ended by the server) from a dead one's
// (settings::ended_run_sql).
void write_sign_of_life(db::Connection& conn, long long key) {
  conn.exec(std::string("INSERT INTO public.") + settings::PROCESS_SIGNS_TABLE +
                " (instancia, visto_em) VALUES ($1::BIGINT, now()) "
                "ON CONFLICT (instancia) DO UPDATE SET visto_em = EXCLUDED.visto_em",
            {key});
}

// The lock's session is gone with the key while the database answers (the
// network cut it): the key is free until a new session takes it, which the
// log tells. The database away or restarting is told by its outage notice.
void tell_lost(Holder& h, const std::exception& e) {
  if (h.lost_since || db::own_database_unavailable(e)) return;
  h.lost_since = std::chrono::steady_clock::now();
  say(std::string("A sessao que guarda a chave desta instancia do servico de cargas terminou (") + e.what() +
      "); a chave fica livre ate ser tomada de novo numa nova sessao, o que se tenta a cada segundo.");
}

void tell_held_again(Holder& h) {
  if (!h.lost_since) return;
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - *h.lost_since).count();
  h.lost_since.reset();
  char text[160];
  std::snprintf(text, sizeof text, "A chave desta instancia do servico de cargas voltou a ser guardada numa nova "
                "sessao, %.1f s depois de perdida.", took);
  say(text);
}

// With `h.lock` held: the lock's session answers (writing the process's sign
// of life when `sign`), or a new one takes the lock and writes it. A session
// cut on the way holding the lock serves no more (db::Connection): its
// failure is told (tell_lost) and the lock taken on a new one. Throws when
// the database cannot be reached.
void make_held(Holder& h, bool sign) {
  if (h.conn && !h.conn->closed()) {
    try {
      if (sign && h.signs) {
        try {
          write_sign_of_life(*h.conn, key_of(h));
          return;
        } catch (const std::exception&) {
          // a session that cannot write it may still hold the lock: asked below
        }
      }
      // A session that answers still holds its session lock.
      h.conn->exec("SELECT 1");
      return;
    } catch (const std::exception& e) {
      tell_lost(h, e);
      h.conn.reset();
    }
  }
  auto conn = db::connect();
  // In autocommit: a look is one exchange, and the session holds no transaction open.
  conn->set_autocommit(true);
  // Told apart from the record sessions, which close when unused.
  conn->exec("SET application_name = 'quorvel-cargas-instancia'");
  conn->exec("SELECT pg_advisory_lock($1::BIGINT)", {key_of(h)});
  // A database of an older schema keeps no signs: its runs are judged as of old.
  const auto present = conn->exec(std::string("SELECT to_regclass('public.") + settings::PROCESS_SIGNS_TABLE +
                                  "') IS NOT NULL AS ok");
  h.signs = !present.rows.empty() && present.rows[0]["ok"] == nlohmann::ordered_json(true);
  if (h.signs) {
    write_sign_of_life(*conn, key_of(h));
    // The signs of processes silent for a week go: a run of theirs still
    // open is judged by its free key alone, as a run of old.
    conn->exec(std::string("DELETE FROM public.") + settings::PROCESS_SIGNS_TABLE +
               " WHERE visto_em < now() - interval '7 days'");
  }
  h.conn = std::move(conn);
  tell_held_again(h);
}

// Quiet: the run records say what the database's absence costs them.
void keep_held() {
  pthread_setname_np(pthread_self(), "quorvel-run-key");
  Holder& h = holder();
  std::unique_lock<std::mutex> guard(h.lock);
  while (!h.released) {
    h.wake.wait_for(guard, h.pause);
    if (h.released) break;
    try {
      // A look that the database does not answer gives up (the next one tries again).
      const db::WaitBound look(LOOK_WAITS);
      make_held(h, true);
    } catch (const std::exception&) {
      // Still away: the next look tries again.
    }
  }
  h.keeping = false;
}

void start_keeping(Holder& h) {
  if (h.keeping) return;
  try {
    std::thread(keep_held).detach();
    h.keeping = true;
  } catch (const std::exception&) {
    // No thread: every run record still takes the lock again first.
  }
}

// Closes the idle pooled sessions and waits (at most 15 s: a record session
// closes once unused for its idle limit) until no session that carries
// `mark` is left on the server.
void wait_sessions_gone(long long mark) {
  const std::string carried = std::string("%") + db::PROCESS_MARK + std::to_string(mark);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    db::fechar_pool();
    try {
      const auto left = db::fetch_one_alone(
          "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() AND application_name LIKE $1",
          {carried});
      if (left && left->at("n") == 0) return;
    } catch (const std::exception&) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Drawn as the program starts, so that every session it opens carries its key.
[[maybe_unused]] const bool g_key_drawn = (holder(), true);

}  // namespace

long long process_instance_key() {
  Holder& h = holder();
  std::lock_guard<std::mutex> guard(h.lock);
  return key_of(h);
}

std::optional<long long> used_process_instance_key() {
  const long long key = g_used_key.load();
  if (key == 0) return std::nullopt;
  return key;
}

std::optional<long long> hold_process_instance() {
  Holder& h = holder();
  std::lock_guard<std::mutex> guard(h.lock);
  h.released = false;
  start_keeping(h);
  // A kept session the server ended shows only when it is used: checked,
  // then taken again on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      make_held(h, false);
      return key_of(h);
    } catch (const std::exception& e) {
      h.conn.reset();
      if (attempt == 1) say(std::string("Nao foi possivel marcar as execucoes deste processo: ") + e.what());
    }
  }
  return std::nullopt;
}

namespace detail {

void release_process_instance() {
  Holder& h = holder();
  std::lock_guard<std::mutex> guard(h.lock);
  // Given up, the key says so: its runs are judged by the free key alone.
  if (h.conn && !h.conn->closed() && h.signs) {
    try {
      h.conn->exec(std::string("DELETE FROM public.") + settings::PROCESS_SIGNS_TABLE + " WHERE instancia = $1::BIGINT",
                   {key_of(h)});
    } catch (const std::exception&) {
      // the sign then ages out like a killed process's
    }
  }
  h.conn.reset();
  h.released = true;
  h.wake.notify_all();
  // Its other sessions go with it: the next hold is another process's, under a key of its own.
  const long long ended = h.key;
  draw_own_key(h);
  wait_sessions_gone(ended);
}

void end_process_sessions() {
  long long key = 0;
  {
    Holder& h = holder();
    std::lock_guard<std::mutex> guard(h.lock);
    key = h.key;
    long long other = draw_key();
    while (other == key) other = draw_key();
    db::set_process_mark(other);
  }
  wait_sessions_gone(key);
}

void set_process_instance_check_pause(std::chrono::milliseconds pause) {
  Holder& h = holder();
  std::lock_guard<std::mutex> guard(h.lock);
  h.pause = pause;
  h.wake.notify_all();
}

}  // namespace detail

}  // namespace quorvel::loads
