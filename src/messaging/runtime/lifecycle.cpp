// Start, stop and status of the messaging runtime, the leader lock, the
// worker heartbeat and the integrations it sends through.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "auth/table_probe.hpp"
#include "config/paths.hpp"
#include "db/db.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"
#include "db/held_lock.hpp"
#include "db/wait_bound.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/send_window.hpp"
#include "messaging/runtime/values.hpp"
#include "pec/secrets.hpp"
#include "platform/join.hpp"
#include "platform/log.hpp"
#include "platform/secret_box.hpp"

namespace quorvel::messaging {

namespace detail {
namespace {
// The current stop wait in milliseconds, atomic because it may be replaced while other threads
// read it.
std::atomic<long long> stop_wait_ms{std::chrono::milliseconds(STOP_WAIT).count()};
}
std::chrono::milliseconds stop_wait() { return std::chrono::milliseconds(stop_wait_ms.load()); }
// A zero or negative wait puts the default STOP_WAIT back.
void _definir_espera_de_parada(std::chrono::milliseconds wait) {
  stop_wait_ms.store(wait.count() > 0 ? wait.count() : std::chrono::milliseconds(STOP_WAIT).count());
}
// Three quarters of the stop wait, so that a wait bounded by it ends before a stop begun at the
// same time stops being patient: 8000 ms gives 6000 ms.
std::chrono::milliseconds pass_waits() { return stop_wait() * 3 / 4; }
}  // namespace detail

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

// The buffer starts zeroed and its last byte is never offered to gethostname, so even a cut name
// ends in a zero byte. A failed call gives an empty name.
std::string host_name() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

namespace {
// True from the first report of a cut until cut_mended() clears it.
std::atomic<bool> g_cut_told{false};
}

// Tells a cut connection from other failures. An error that is no DbError, or that reports
// from_pec() or unanswered(), is never a cut here. A plain cut() is enough by itself; an ended
// session counts only when own_session_ended() agrees as well.
bool connection_cut(const std::exception& e) {
  const auto* error = dynamic_cast<const db::DbError*>(&e);
  if (!error || error->from_pec() || error->unanswered()) return false;
  if (error->cut()) return true;
  return error->is_session_ended() && db::own_session_ended(e);
}

// The exchange lets exactly one caller log a cut, however many threads meet it at once; the others
// return silently until cut_mended() rearms the message.
void tell_cut(const std::exception& e) {
  if (g_cut_told.exchange(true)) return;
  spdlog::default_logger()->warn(
      "[whatsapp-worker] Conexao com o banco de dados cortada no caminho ({}); envio suspenso ate a trava de lider "
      "ser conferida ou tomada de novo numa nova conexao.",
      log::safe(e.what()));
}

// Returns whether a cut had been reported and clears the mark in one step, so of several callers
// just one sees true for each report.
bool cut_mended() { return g_cut_told.exchange(false); }

// A cut is reported here as a side effect; any other error is left to put_off_by_outage() to
// judge, without the cut message.
bool put_off_by_database(const std::exception& e) {
  if (connection_cut(e)) {
    tell_cut(e);
    return true;
  }
  return db::put_off_by_outage(e);
}

// An empty credential stays empty instead of becoming a sealed empty text, so a blank column can
// still be recognised as blank.
std::string seal_credential(const std::string& plain) {
  if (plain.empty()) return "";
  return secret_box::seal(plain, pec::chave_secret_box());
}

// A value that is not sealed comes back as it is, so rows holding plain text keep working next to
// sealed ones. Sealed values need the same key that seal_credential used.
std::string open_credential(const std::string& stored) {
  if (stored.empty() || !secret_box::is_sealed(stored)) return stored;
  return secret_box::open(stored, pec::chave_secret_box());
}

namespace {

std::string raw_text(const json& v) { return v.is_null() ? "" : v.is_string() ? v.get<std::string>() : v.dump(); }

// One row per integration: its client is the one whose base equals the
// name, else whose alias, else whose name. Two clients at the deciding
// level leave the integration out, since its messages could go out under
// either client's rules.
std::vector<json> owned_rows(const std::vector<json>& rows) {
  // The rows must arrive sorted by name, since only neighbours are grouped. For one name, levels
  // 0, 1 and 2 keep the row at 0; levels 1, 1 and 2 have two winners at 1, and the name is dropped
  // with a log line. An integration without a client has a single row at level 3 and is kept.
  std::vector<json> out;
  for (size_t k = 0; k < rows.size();) {
    size_t end = k;
    while (end < rows.size() && rows[end]["name"] == rows[k]["name"]) ++end;
    // One above the highest match_level the query gives (3), so the first row of the group always
    // lowers it.
    long long best = 4;
    for (size_t j = k; j < end; ++j) best = std::min(best, rows[j]["match_level"].get<long long>());
    std::vector<size_t> winners;
    for (size_t j = k; j < end; ++j)
      if (rows[j]["match_level"].get<long long>() == best) winners.push_back(j);
    if (winners.size() == 1) {
      out.push_back(rows[winners.front()]);
    } else {
      auto i = make_integration(_safe(rows[k]["name"]));
      if (!i->name.empty()) _log_integration("Integracao ignorada: nome associado a mais de um cliente.", *i);
    }
    // Jumps to the first row of the next name; the group holds at least the row at k, so the loop
    // moves on each time.
    k = end;
  }
  return out;
}

}  // namespace

namespace {

// Only a blank URL or user asks for a fill; a blank password alone does not. Without a client base
// there is no table to read from, so nothing is tried.
bool needs_esus_credentials(const Integration& i) {
  return !i.client_base.empty() && (_is_blank(json(i.esus_url)) || _is_blank(json(i.esus_user)));
}

// Fills the integration's e-SUS URL, user and password from the client's own
// PEC connection row and writes them back, on the caller's cursor. False
// when the client has no usable row. Throws on database errors.
bool fill_esus_credentials(db::Cursor& cur, Integration& i) {
  // Each client has its own table, named after its base. A table name cannot be bound as a
  // parameter, so it is quoted into the SQL further down.
  const std::string table = db::client_table_name("rl_integrador", db::safe_base_suffix(i.client_base));
  if (!auth::table_exists_on(cur, "public." + table)) return false;
  auto row = cur.execute("SELECT host, port, sslmode, dbname, username, password, active FROM public." +
                         db::quote_ident(table) + " WHERE descricao = 'e-SUS APS' LIMIT 1")
                 .fetchone();
  if (!row || !_bool((*row)["active"])) return false;
  const std::string host = _safe((*row)["host"]), dbname = _safe((*row)["dbname"]), user = _safe((*row)["username"]);
  std::string port = _safe((*row)["port"]);
  if (port.empty()) port = "5432";
  // Port and sslmode have defaults, but host, database name and user do not: if one is blank the
  // function leaves before it has changed the integration or the stored row.
  if (host.empty() || dbname.empty() || user.empty()) return false;
  std::string sslmode = _safe((*row)["sslmode"]);
  if (sslmode.empty()) sslmode = "prefer";
  i.esus_url = "jdbc:postgresql://" + host + ":" + port + "/" + dbname + "?sslmode=" + _percent_encoded(sslmode);
  i.esus_user = user;
  // The client's password may be sealed with the local key; both stores
  // keep it sealed.
  i.esus_password = pec::senha_pec(*row);
  // The password is sealed just for the stored row; the object keeps the value read above, ready
  // for use. The next load then finds URL and user filled and skips this work.
  cur.execute("UPDATE public.wpp_integrations SET esus_url = $1, esus_user = $2, esus_password = $3, "
              "updated_at = CURRENT_TIMESTAMP WHERE name = $4",
              {i.esus_url, i.esus_user, seal_credential(i.esus_password), i.name});
  return true;
}

// The same inside the caller's transaction: a failure is logged and undone
// back to a savepoint, so the caller's work goes on.
std::shared_ptr<Integration> sync_esus_credentials(db::Cursor& cur, std::shared_ptr<Integration> integration) {
  Integration& i = *integration;
  if (!needs_esus_credentials(i)) return integration;
  try {
    // In PostgreSQL a failed statement makes the whole transaction refuse further ones. The
    // savepoint limits that to the fill, so load_integrations can go on with the next integration
    // on this cursor.
    cur.execute("SAVEPOINT quorvel_esus_sync");
    const bool filled = fill_esus_credentials(cur, i);
    cur.execute("RELEASE SAVEPOINT quorvel_esus_sync");
    if (filled) _log_integration("Credenciais e-SUS sincronizadas a partir da conexao do cliente.", i);
  } catch (const std::exception& e) {
    try {
      cur.execute("ROLLBACK TO SAVEPOINT quorvel_esus_sync");
    } catch (const std::exception&) {
      // The connection is gone; the caller's next statement reports it.
    }
    _log_integration(std::string("Nao foi possivel sincronizar credenciais e-SUS do cliente: ") + e.what(), i);
  }
  return integration;
}

}  // namespace

// The same fill on a cursor of its own, for callers without an open transaction. A failure is
// logged and not thrown, and the same integration object is returned in either case.
std::shared_ptr<Integration> _sync_esus_credentials_from_client_table(std::shared_ptr<Integration> integration) {
  Integration& i = *integration;
  if (!needs_esus_credentials(i)) return integration;
  try {
    bool filled = false;
    db::cursor(true, [&](db::Cursor& cur) { filled = fill_esus_credentials(cur, i); });
    if (filled) _log_integration("Credenciais e-SUS sincronizadas a partir da conexao do cliente.", i);
  } catch (const std::exception& e) {
    _log_integration(std::string("Nao foi possivel sincronizar credenciais e-SUS do cliente: ") + e.what(), i);
  }
  return integration;
}

// Opens its own cursor and keeps the wait bound alive for the whole load; the overload below
// leaves both to its caller.
std::vector<std::shared_ptr<Integration>> load_integrations(const std::string& phone_number_id) {
  std::vector<std::shared_ptr<Integration>> out;
  const db::WaitBound waits(detail::pass_waits());
  db::cursor(true, [&](db::Cursor& cur) { out = load_integrations(cur, phone_number_id); });
  return out;
}

std::vector<std::shared_ptr<Integration>> load_integrations(db::Cursor& cur, const std::string& phone_number_id) {
  std::vector<std::shared_ptr<Integration>> out;
  if (!auth::table_exists_on(cur, "public.wpp_integrations")) return out;
  // The OR join can give one integration several client rows, which owned_rows reduces to one;
  // match_level says which column matched, and ORDER BY w.name makes the grouping possible. An
  // empty phone_number_id loads all numbers. Everything is fetched before the loop, because the
  // loop runs other statements on the same cursor.
  auto rows = cur.execute(
                     "SELECT w.name, w.active, w.esus_url, w.esus_user, w.esus_password, w.esus_active, "
                     "w.whatsapp_phone_number_id, w.whatsapp_token, w.whatsapp_active, w.sisreg_url, w.sisreg_authorization, "
                     "w.sisreg_active, w.satisfaction_active, w.esus_whatsapp_active, w.sisreg_whatsapp_active, "
                     "w.satisfaction_whatsapp_active, c.id_cliente AS client_id, c.nome AS client_nome, c.alias AS client_alias, "
                     "c.base AS client_base, c.ativo AS client_active, COALESCE(c.co_ibge::text, '') AS co_ibge, "
                     "CASE WHEN c.base = w.name THEN 0 WHEN c.alias = w.name THEN 1 WHEN c.nome = w.name THEN 2 ELSE 3 END "
                     "AS match_level "
                     "FROM public.wpp_integrations w "
                     "LEFT JOIN public.cd_clientes c ON c.base = w.name OR c.alias = w.name OR c.nome = w.name "
                     "WHERE w.whatsapp_active IS TRUE AND (w.active IS NULL OR w.active) "
                     "AND ($1 = '' OR w.whatsapp_phone_number_id = $2) ORDER BY w.name",
                     {phone_number_id, phone_number_id})
                  .fetchall();
  for (const auto& r : owned_rows(rows)) {
    const std::string name = _safe(r["name"]);
    if (name.empty()) continue;
    auto i = make_integration(name);
    // Zero stands for no client, as when the LEFT JOIN found none.
    i->client_id = r["client_id"].is_number_integer() ? r["client_id"].get<std::int64_t>() : 0;
    i->client_name = _safe(r["client_nome"]);
    i->client_alias = _safe(r["client_alias"]);
    i->client_base = _safe(r["client_base"]);
    i->co_ibge = _only_digits(r["co_ibge"]);
    // A null here means no matching client or no stated value, and lets the integration through;
    // only an explicit false drops it. The test comes before any credential is opened.
    if (!r["client_active"].is_null() && !_bool(r["client_active"])) {
      _log_integration("Integracao ignorada: cliente inativo em cd_clientes.", *i);
      continue;
    }
    i->active = r["active"].is_null() || _bool(r["active"]);
    i->esus_url = _safe(r["esus_url"]);
    i->esus_user = _safe(r["esus_user"]);
    // raw_text hands a stored string over unchanged, so a sealed value reaches open_credential
    // exactly as it was written.
    i->esus_password = open_credential(raw_text(r["esus_password"]));
    i->esus_active = _bool(r["esus_active"]);
    i->whatsapp_phone_number_id = _safe(r["whatsapp_phone_number_id"]);
    i->whatsapp_token = open_credential(raw_text(r["whatsapp_token"]));
    i->whatsapp_active = _bool(r["whatsapp_active"]);
    i->sisreg_url = _safe(r["sisreg_url"]);
    i->sisreg_authorization = open_credential(_safe(r["sisreg_authorization"]));
    i->sisreg_active = _bool(r["sisreg_active"]);
    i->satisfaction_active = _bool(r["satisfaction_active"]);
    i->esus_whatsapp_active = _bool(r["esus_whatsapp_active"]);
    i->sisreg_whatsapp_active = _bool(r["sisreg_whatsapp_active"]);
    i->satisfaction_whatsapp_active = _bool(r["satisfaction_whatsapp_active"]);
    // Comes last because it reads client_base, esus_url and esus_user, which must have been set by
    // then.
    out.push_back(sync_esus_credentials(cur, std::move(i)));
  }
  return out;
}

// A loader set on the runtime takes the place of the database query, and start() then restores the
// queue with what that loader returns.
std::vector<std::shared_ptr<Integration>> WhatsAppRuntime::integrations() {
  return integrations_loader ? integrations_loader() : load_integrations();
}

// With lock_conn_mutex_ held, on a new connection that did not get the
// lock: when its holder is this runtime's own earlier lock session (the same
// backend, begun at the same moment), one whose connection was given up, so
// that no answer of it can come any more, that session is ended (waiting up
// to 5 s for it to go); another holder is left alone.
void WhatsAppRuntime::end_own_earlier_lock_session(db::Connection& conn) {
  const db::LockKey key = db::LockKey::pair(LOCK_NAMESPACE, LOCK_ID);
  // The order matters: $1 and $2 are the pid and start time, and the key's own parameters follow
  // from $3, the number given to key.matches below. The start time is compared too because the
  // system can give an old pid to a new process.
  db::Params params{last_lock_session_->pid, last_lock_session_->started};
  for (auto& p : key.params()) params.push_back(p);
  const auto r = conn.exec(
      "SELECT pg_terminate_backend(a.pid, 5000) AS ended FROM pg_stat_activity a JOIN pg_locks l ON l.pid = a.pid "
      "WHERE a.pid = $1::integer AND a.backend_start = $2::timestamptz AND l.granted AND " + key.matches("l", 3),
      params);
  // No row means that another session holds the lock or that the earlier one is already gone. The
  // caller tries once more in both cases, and that try decides.
  if (r.rows.empty()) return;
  const bool ended = r.rows[0]["ended"] == true;
  _log("Trava de lider ainda presa a sessao anterior deste worker no servidor (pid " +
       std::to_string(last_lock_session_->pid) + "), cuja conexao foi abandonada sem resposta: " +
       (ended ? "sessao encerrada para tomar a trava de novo." : "a sessao nao terminou em 5 s."));
}

// The advisory lock belongs to a database session, so it gets a connection of its own that stays
// open as long as the runtime leads. Returns false when another holder keeps the lock and throws
// on database errors. If a lock connection is already there, true is returned without asking the
// server; check_leader_lock does that.
bool WhatsAppRuntime::acquire_leader_lock() {
  std::lock_guard<std::mutex> lc(lock_conn_mutex_);
  if (lock_conn_) return true;
  auto conn = db::connect();
  // Without this the connection would sit inside an open transaction for as long as the lock is
  // held.
  conn->set_autocommit(true);
  try {
    // A second try once this runtime's own earlier session, found holding
    // the lock, was ended (or went meanwhile by itself): a lock another
    // holds fails both.
    for (bool retried = false;; retried = true) {
      // Lock, pid and session start are read in one statement, so they describe the same session.
      const auto r = conn->exec(
          "SELECT pg_try_advisory_lock($1, $2) AS acquired, pg_backend_pid() AS pid, (SELECT backend_start::text "
          "FROM pg_stat_activity WHERE pid = pg_backend_pid()) AS started",
          {LOCK_NAMESPACE, LOCK_ID});
      if (!r.rows.empty() && r.rows[0]["acquired"] == true) {
        const int pid = r.rows[0]["pid"].get<int>();
        lock_pid_.store(pid);
        const std::string started = _safe(r.rows[0]["started"]);
        // A session whose start time is unknown could not be told from a later one with the same
        // pid, so it is not remembered and will never be ended from here.
        if (started.empty()) last_lock_session_.reset();
        else last_lock_session_ = LockSession{pid, started};
        break;
      }
      if (retried || !last_lock_session_) {
        conn->close();
        return false;
      }
      end_own_earlier_lock_session(*conn);
    }
  } catch (...) {
    // Closing also gives up a lock that may have been won just before the error; otherwise a
    // session nobody keeps could hold it.
    conn->close();
    throw;
  }
  // Stored only once the lock is won, so a non-null lock_conn_ means that this runtime took the
  // lock.
  lock_conn_ = std::move(conn);
  return true;
}

// Opens the local journal once, under the name of the current database. A journal that cannot be
// opened is logged and start() carries on without it, but a failure of the name query itself is
// thrown, as it lies outside the try.
void WhatsAppRuntime::open_journal() {
  if (journal_.opened()) return;
  auto row = db::fetch_one("SELECT current_database() AS name");
  try {
    journal_.open(config::paths().runtime_dir, row ? _safe((*row)["name"]) : "");
  } catch (const std::exception& e) {
    _log(std::string("Registro local de envios WhatsApp indisponivel (") + e.what() +
         "): um resultado que o banco de dados nao receber fica so na memoria deste processo.");
  }
}

// Does nothing when no lock is held. Errors of the unlock and of the close are swallowed because
// the server drops a session's advisory locks when that session ends, and the runtime must forget
// the connection either way.
void WhatsAppRuntime::release_leader_lock() {
  std::lock_guard<std::mutex> lc(lock_conn_mutex_);
  if (!lock_conn_) return;
  // From here no attempt of this runtime's is fenced by the lock's session.
  lock_pid_.store(0);
  try {
    lock_conn_->exec("SELECT pg_advisory_unlock($1, $2)", {LOCK_NAMESPACE, LOCK_ID});
  } catch (...) {
  }
  try {
    lock_conn_->close();
  } catch (...) {
  }
  lock_conn_.reset();
}

// Returns true at once when already started and false when another process leads. The leader lock
// comes before any stored row is touched, and the threads begin only after the old rows are
// settled and restored. An error on the way is thrown with started_ still false.
bool WhatsAppRuntime::start() {
  std::lock_guard<std::mutex> g(lock_);
  if (started_.load()) return true;
  ensure_database();
  // Remembers whether the lock was there before this call, which decides in the catch below
  // whether it may be released.
  bool held = false;
  {
    std::lock_guard<std::mutex> lc(lock_conn_mutex_);
    held = lock_conn_ != nullptr;
  }
  if (!held && !acquire_leader_lock()) {
    _log("Runtime WhatsApp nao iniciado: outro processo ja envia.");
    return false;
  }
  try {
    // The outcomes this host kept for the database are written first; the
    // rows another sender left "sending" past its call's bound are settled;
    // those within it are left to it.
    open_journal();
    record_kept_sends();
    // One loaded list serves both steps, so settling and restoring work on the same integrations.
    const auto loaded = integrations();
    settle_abandoned_sends(loaded);
    // The true resets rows marked "queued" to "pending". That fits here because the leader lock is
    // held and those rows were in the memory of an earlier run.
    _restore_persistent_queue(queue_, loaded, true);
  } catch (...) {
    // A lock this start took goes with it; one held before stays its holder's.
    if (!held) release_leader_lock();
    throw;
  }
  // Must be cleared before the threads begin, since an earlier stop left it set.
  stopping_.store(false);
  started_at_ = format_local(now_local());
  started_.store(true);
  threads_.clear();
  // Must equal the number of threads begun below, as stop_threads waits for it to reach zero: a
  // fifth thread needs a 5 here. Each start makes a new counter, so threads of an earlier run
  // cannot lower it.
  running_threads_ = std::make_shared<std::atomic<int>>(4);
  auto counter = running_threads_;
  std::vector<NamedThread> named;
  // Records the thread's name and alive flag, then begins it. The records are added in the order
  // of the calls, and stop_threads relies on their index matching the one in threads_.
  auto run = [this, counter, &named](const char* name, auto fn) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    named.push_back({name, alive});
    return std::thread([this, counter, alive, name = std::string(name), fn] {
      // Linux keeps 15 bytes of a thread's name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      fn();
      alive->store(false);
      counter->fetch_sub(1);
      // The count falls before the mutex is taken. A waiter that saw the old count under this
      // mutex is therefore already waiting when the notification comes, and cannot miss it.
      std::lock_guard<std::mutex> sg(stop_mutex_);
      stop_cv_.notify_all();
    });
  };
  threads_.push_back(run("whatsapp-message-worker", [this] { worker_loop(); }));
  threads_.push_back(run("whatsapp-esus-scheduler", [this] { schedule_loop("esus"); }));
  threads_.push_back(run("whatsapp-sisreg-scheduler", [this] { schedule_loop("sisreg"); }));
  threads_.push_back(run("whatsapp-satisfaction-scheduler", [this] { schedule_loop("satisfaction"); }));
  {
    std::lock_guard<std::mutex> nl(named_threads_lock_);
    named_threads_ = std::move(named);
  }
  _log("WhatsApp runtime iniciado.");
  return true;
}

// The lock goes last: released earlier, it would let another process begin to send while this
// one's worker still finishes a message.
void WhatsAppRuntime::stop() {
  stop_threads();
  release_leader_lock();
}

// With leave_after at its maximum every thread is waited for; with an earlier time, those still
// working then are detached. The result tells whether all had ended by the first deadline, so it
// is false even if they finish during the longer wait.
bool WhatsAppRuntime::stop_threads(steady_clock::time_point leave_after) {
  {
    // Set under the mutex so that a thread testing the flag under it and then waiting on stop_cv_
    // cannot miss the change.
    std::lock_guard<std::mutex> sg(stop_mutex_);
    stopping_.store(true);
  }
  stop_cv_.notify_all();
  queue_.notify();
  std::lock_guard<std::mutex> g(lock_);
  started_.store(false);
  // The message in flight is waited for: past the stop wait the threads
  // still working are named once, and still joined until `leave_after` (no
  // thread of the runtime outlives its stop unless its program's stop left
  // it to the process's end).
  const bool leaves = leave_after != steady_clock::time_point::max();
  bool all_done = true;
  {
    std::unique_lock<std::mutex> sg(stop_mutex_);
    auto counter = running_threads_;
    const auto ended = [&] { return !counter || counter->load() == 0; };
    // The earlier of the two limits: a stop wait of 10 s with leave_after 4 s away gives 4 s. The
    // naming step is then skipped, because the time to leave has come as well.
    const auto named_at = std::min(steady_clock::now() + detail::stop_wait(), leave_after);
    all_done = stop_cv_.wait_until(sg, named_at, ended);
    if (!all_done && (!leaves || named_at < leave_after)) {
      // Released while names are gathered and logged, because a thread that ends needs this mutex
      // for its notification.
      sg.unlock();
      std::string names;
      for (const auto& name : living_thread_names()) names += (names.empty() ? "" : ", ") + name.get<std::string>();
      _log("WhatsApp runtime: a parada aguarda o fim de " + names + ".");
      sg.lock();
      if (leaves) stop_cv_.wait_until(sg, leave_after, ended);
      else stop_cv_.wait(sg, ended);
    }
  }
  std::string left;
  {
    std::lock_guard<std::mutex> nl(named_threads_lock_);
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      // Threads and names share an index. The flag is read again here, so a thread that ended
      // after the last wait is joined and not detached.
      const bool working = i < named_threads_.size() && named_threads_[i].alive->load();
      if (leaves && working && threads_[i].joinable()) {
        left += (left.empty() ? "" : ", ") + named_threads_[i].name;
        // A detached thread is no longer joinable, so the pass below does not wait for it and
        // clearing the vector does not end the program, as destroying a joinable std::thread
        // would.
        threads_[i].detach();
      }
    }
  }
  for (auto& t : threads_) platform::join_unless_own(t);
  threads_.clear();
  if (!left.empty())
    _log("WhatsApp runtime: a parada deixa " + left + " em andamento; o fim do processo nao espera por elas.");
  // Logged on every stop, also one without a start before it.
  _log("WhatsApp runtime parado.");
  return all_done;
}

// The server keeps the lock as long as its session lives, so an answer on this very connection
// shows that the session is still there. Throws when there is no connection or the query fails.
void WhatsAppRuntime::check_leader_lock() {
  std::lock_guard<std::mutex> lc(lock_conn_mutex_);
  if (!lock_conn_) throw std::runtime_error("Trava de lider do WhatsApp nao esta ativa.");
  lock_conn_->exec("SELECT 1");
}

// Goes by each thread's alive flag, so a thread that has returned but is not yet joined is left
// out.
json WhatsAppRuntime::living_thread_names() const {
  json names = json::array();
  std::lock_guard<std::mutex> nl(named_threads_lock_);
  for (const auto& t : named_threads_)
    if (t.alive->load()) names.push_back(t.name);
  return names;
}

json WhatsAppRuntime::_worker_status_payload() {
  return {{"queue_size", queue_.size()},
          {"threads", living_thread_names()},
          {"last_esus_run", last_run("esus")},
          {"last_sisreg_run", last_run("sisreg")},
          {"last_satisfaction_run", last_run("satisfaction")}};
}

// Writes the heartbeat into the single row of this worker name. started_at survives while the
// stored status was already "running" and is set anew otherwise: running after running keeps it,
// running after stopped or null restarts it. Without details the current queue size, threads and
// last runs are stored.
void WhatsAppRuntime::update_worker_status(const std::string& status, const std::optional<json>& details) {
  ensure_database();
  const json d = details ? *details : _worker_status_payload();
  db::execute(
      "INSERT INTO public.wpp_runtime_status (name, status, pid, host, role, started_at, heartbeat_at, details, "
      "updated_at) VALUES ($1, $2, $3, $4, 'dedicated-worker', now(), now(), $5, now()) "
      "ON CONFLICT (name) DO UPDATE SET status = EXCLUDED.status, pid = EXCLUDED.pid, host = EXCLUDED.host, "
      "role = EXCLUDED.role, heartbeat_at = EXCLUDED.heartbeat_at, details = EXCLUDED.details, updated_at = now(), "
      "started_at = CASE WHEN wpp_runtime_status.started_at IS NULL OR wpp_runtime_status.status IS DISTINCT FROM "
      "'running' THEN now() ELSE wpp_runtime_status.started_at END",
      {WORKER_STATUS_NAME, status, static_cast<long>(getpid()), host_name(), db::json_param(d)});
}

// Does not throw when the row cannot be read: it answers "unknown" then, and "not-started" when
// there is no row. Otherwise the worker is active only if it says "running" and its heartbeat is
// fresh enough.
json WhatsAppRuntime::worker_status(double stale_seconds) {
  std::optional<db::Row> row;
  try {
    row = db::fetch_one(
        "SELECT status, pid, host, role, started_at, heartbeat_at, details, "
        "EXTRACT(EPOCH FROM (now() - heartbeat_at))::float8 AS heartbeat_age_seconds "
        "FROM public.wpp_runtime_status WHERE name = $1",
        {WORKER_STATUS_NAME});
  } catch (const std::exception& e) {
    return {{"active", false},
            {"status", "unknown"},
            {"message", db::user_error_text(e, *spdlog::default_logger(), "Estado do worker WhatsApp nao lido")}};
  }
  if (!row) return {{"active", false}, {"status", "not-started"}, {"message", "Worker dedicado ainda sem heartbeat."}};
  json& r = *row;
  std::string st = _safe(r["status"]);
  // Lower-cased for the comparison alone; the reply carries the status as stored.
  std::transform(st.begin(), st.end(), st.begin(), [](unsigned char c) { return std::tolower(c); });
  const json age = r["heartbeat_age_seconds"];
  // With stale_seconds at 60, an age of 60 is still active and 75 is not. A null heartbeat gives a
  // null age and so an inactive worker. The "stale" field is the plain opposite, so it is also
  // true for a worker that stopped a second ago.
  const bool active = st == "running" && age.is_number() && age.get<double>() <= stale_seconds;
  json details = r["details"].is_object() ? r["details"] : json::object();
  return {{"active", active},          {"stale", !active},          {"status", r["status"]},
          {"pid", r["pid"]},           {"host", r["host"]},         {"role", r["role"]},
          {"started_at", r["started_at"]}, {"heartbeat_at", r["heartbeat_at"]},
          {"heartbeat_age_seconds", age}, {"stale_after_seconds", stale_seconds}, {"details", details}};
}

json WhatsAppRuntime::status() {
  const json worker = worker_status();
  // A runtime started in this process wins: the mode is "in-process" even while a dedicated worker
  // reports a heartbeat. Without either it is "routes-only".
  const bool local = started_.load();
  const bool worker_active = worker.value("active", false);
  const auto& s = cfg_;
  const auto w = _whatsapp_send_window_state();
  const json threads = living_thread_names();
  return {{"status", true},
          {"runtime", "selvan"},
          {"mode", local ? "in-process" : (worker_active ? "dedicated-worker" : "routes-only")},
          {"started", local || worker_active},
          {"local_runtime_started", local},
          {"started_at", started_at_.empty() ? json() : json(started_at_)},
          {"dedicated_worker", worker},
          {"queue_size", queue_.size()},
          {"persistent_queue", _persistent_queue_counts()},
          {"threads", threads},
          {"last_esus_run", last_run("esus")},
          {"last_sisreg_run", last_run("sisreg")},
          {"last_satisfaction_run", last_run("satisfaction")},
          {"send_window", {{"allowed_now", w.allowed}, {"window", w.label}, {"next_allowed_at", format_local(w.instant)}}},
          {"intervals",
           {{"esus_seconds", s.esus_interval_seconds},
            {"sisreg_seconds", s.sisreg_interval_seconds},
            {"satisfaction_seconds", s.satisfaction_interval_seconds},
            {"send_seconds", s.send_interval_seconds},
            {"initial_delay_seconds", s.initial_delay_seconds}}},
          {"limits",
           {{"send_max_per_minute", s.send_max_per_minute},
            {"sisreg_page_size", s.sisreg_page_size},
            {"sisreg_max_messages_per_run", s.sisreg_max_messages_per_run},
            {"satisfaction_sync_batch_size", s.satisfaction_sync_batch_size},
            {"satisfaction_detail_backfill_batch_size", s.satisfaction_detail_backfill_batch_size},
            {"satisfaction_initial_backfill_days", s.satisfaction_initial_backfill_days},
            {"esus_lookback_days", s.esus_lookback_days},
            {"max_send_attempts", s.max_send_attempts},
            {"send_retry_base_seconds", s.send_retry_base_seconds},
            {"send_retry_max_seconds", s.send_retry_max_seconds},
            {"esus_queue_skip_threshold", s.esus_queue_skip_threshold},
            {"sisreg_queue_skip_threshold", s.sisreg_queue_skip_threshold},
            {"satisfaction_queue_skip_threshold", s.satisfaction_queue_skip_threshold}}},
          {"priorities", {{"agenda_e_sus", 0}, {"agenda_sisreg", 0}, {"outros_servicos", 1}, {"pesquisa_satisfacao", 2}}},
          {"recent_events", recent_events(20)},
          {"routes", json::array({"/whatsapp", "/whatsapp/status", "/whatsapp/webhook", "/whatsapp/run/esus",
                                  "/whatsapp/run/sisreg", "/whatsapp/run/satisfaction"})}};
}

}  // namespace quorvel::messaging
