// The libpq wrapper: bound parameters, statements in transaction mode, the
// pipelined BEGIN, single-row streaming, errors and the own-database connect.
#include "db/connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "config/database_file.hpp"
#include "db/cancel_sender.hpp"
#include "db/error_text.hpp"
#include "db/result_set.hpp"
#include "db/schema_gate.hpp"
#include "db/session_look.hpp"
#include "db/session_record.hpp"
#include "db/session_state.hpp"
#include "db/wait_bound.hpp"
#include "db/wait_in_vain.hpp"
#include "platform/ascii.hpp"
#include "platform/caller_watch.hpp"
#include "platform/stop_watch.hpp"

namespace quorvel::db {

using detail::affected_of;
using detail::first_word;
using detail::names_word;
using detail::ResultSet;
using detail::SessionSeen;
using detail::kSettingTextMax;
using detail::one_statement;
using detail::look_at_session;

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

JsonParam json_param(nlohmann::ordered_json value) { return JsonParam{std::move(value)}; }

Param Param::from_json(const nlohmann::ordered_json& j) {
  using V = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case V::null:
    case V::discarded:
      return Param();
    case V::boolean:
      return Param(j.get<bool>());
    case V::number_integer:
      return Param(j.get<long long>());
    case V::number_unsigned: {
      auto u = j.get<unsigned long long>();
      if (u <= static_cast<unsigned long long>(INT64_MAX)) return Param(static_cast<long long>(u));
      return Param(std::to_string(u));
    }
    case V::number_float:
      return Param(j.get<double>());
    case V::string:
      return Param(j.get_ref<const std::string&>());
    default:
      return Param(JsonParam{j});
  }
}

namespace {

std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<std::string> Param::text() const {
  struct Visitor {
    std::optional<std::string> operator()(std::nullptr_t) const { return std::nullopt; }
    std::optional<std::string> operator()(bool b) const { return std::string(b ? "true" : "false"); }
    std::optional<std::string> operator()(std::int64_t i) const { return std::to_string(i); }
    std::optional<std::string> operator()(double d) const { return double_text(d); }
    std::optional<std::string> operator()(const std::string& s) const { return s; }
    std::optional<std::string> operator()(const JsonParam& j) const { return j.value.dump(); }
  };
  return std::visit(Visitor{}, v_);
}

// ---------------------------------------------------------------------------
// Statement observer (tests)
// ---------------------------------------------------------------------------

namespace {

std::atomic<bool> g_observing{false};
std::mutex g_observer_lock;
std::shared_ptr<StatementObserver> g_observer;

void observe(const Connection& c, std::string_view sql) {
  if (!g_observing.load(std::memory_order_relaxed) || detail::looking()) return;
  std::shared_ptr<StatementObserver> obs;
  {
    std::lock_guard<std::mutex> g(g_observer_lock);
    obs = g_observer;
  }
  if (obs && *obs) (*obs)(c, sql);
}

}  // namespace

void set_statement_observer(StatementObserver observer) {
  std::lock_guard<std::mutex> g(g_observer_lock);
  bool on = static_cast<bool>(observer);
  g_observer = on ? std::make_shared<StatementObserver>(std::move(observer)) : nullptr;
  g_observing.store(on);
}

// ---------------------------------------------------------------------------
// Results and errors
// ---------------------------------------------------------------------------

namespace {

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

std::shared_ptr<pg_result> share(PGresult* r) { return std::shared_ptr<pg_result>(r, PgResultDeleter{}); }

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return out;
}

bool failed(PGresult* r) {
  if (!r) return true;
  auto st = PQresultStatus(r);
  return st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR ||
         st == PGRES_PIPELINE_ABORTED;
}

[[noreturn]] void throw_result_error(pg_conn* conn, PGresult* r, Origin origin) {
  std::string sqlstate, message;
  if (r) {
    if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE)) sqlstate = s;
    if (const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) message = m;
    if (message.empty()) message = trimmed(PQresultErrorMessage(r));
  }
  if (message.empty()) message = trimmed(PQerrorMessage(conn));
  if (message.empty()) message = "erro desconhecido do banco de dados";
  // A connection that broke under the statement carries no SQLSTATE of the server.
  if (sqlstate.empty() && conn && PQstatus(conn) == CONNECTION_BAD) sqlstate = "08006";
  throw DbError(message, sqlstate, origin);
}

void check_sql(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) throw DbError("instrucao SQL com caractere nulo", "");
}

struct ParamArrays {
  std::vector<std::optional<std::string>> texts;
  std::vector<const char*> values;
  explicit ParamArrays(const Params& params) {
    texts.reserve(params.size());
    values.reserve(params.size());
    for (const auto& p : params) texts.push_back(p.text());
    for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
  }
  int count() const { return static_cast<int>(values.size()); }
  const char* const* data() const { return values.empty() ? nullptr : values.data(); }
};

void drop_notice(void*, const PGresult* r) {
  if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("db: {}", trimmed(PQresultErrorMessage(r)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

using detail::ConnectionAccess;

namespace {

// The connect timeout libpq reads for `c` (its keyword or PGCONNECT_TIMEOUT),
// in seconds as libpq applies it: none for 0 or an unreadable value, at
// least 2 otherwise.
std::optional<std::chrono::seconds> connect_timeout(PGconn* c) {
  std::optional<std::chrono::seconds> out;
  PQconninfoOption* options = PQconninfo(c);
  if (!options) return out;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout") out = connect_timeout_of(o->val);
  }
  PQconninfoFree(options);
  return out;
}

// The longest one poll sleeps: a wait that began before a stop keeps the
// end the stop gives every wait of the process (platform/stop_watch.hpp).
constexpr long long kStopLookMs = 200;

// Waits until the socket of `c` can be read (or written), or `deadline`
// passes, or the end of the stop's step the process is in (false then). In a
// look at a session (db/session_look.hpp) it also ends, false, as soon as
// the answer the look is for can be read.
bool wait_socket(PGconn* c, int events, const std::optional<WaitClock::time_point>& deadline) {
  const int watched = detail::watched_answer();
  pollfd fds[2] = {{PQsocket(c), static_cast<short>(events), 0}, {watched, POLLIN, 0}};
  const nfds_t count = watched >= 0 && watched != fds[0].fd ? 2 : 1;
  for (;;) {
    auto until = deadline;
    const auto stop = platform::waits_bound_by_stop();
    const bool by_stop = stop && (!until || *stop < *until);
    if (by_stop) until = stop;
    long long ms = kStopLookMs + 1;
    if (until) ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*until - WaitClock::now()).count());
    const bool last = ms <= kStopLookMs;
    const int r = ::poll(fds, count, static_cast<int>(last ? ms : kStopLookMs));
    if (r > 0 && count == 2 && fds[1].revents != 0) return false;
    if (r > 0) return true;
    if (r == 0) {
      // Nothing heard for a slice: known elsewhere to be in vain, it ends now.
      if (!last && wait_in_vain(c)) return false;
      if (!last) continue;
      if (by_stop) platform::note_wait_ended_by_stop();
      return false;
    }
    // Anything but a signal: the next poll of the connection tells the failure.
    if (errno != EINTR) return true;
  }
}

// The earlier of the thread's deadline for a database of `origin` and `own`.
std::optional<WaitClock::time_point> earliest(std::optional<WaitClock::time_point> own, Origin origin) {
  const auto thread = wait_deadline(origin);
  if (!thread) return own;
  if (!own) return thread;
  return std::min(*thread, *own);
}

// Drives a started connection to its end as libpq's blocking connect does,
// the connect timeout (its keyword, else the default one) applying to each
// server it tries in turn, all within the thread's deadline. False when a
// wait ran out (the connection still not open).
bool complete_connection(PGconn* c, Origin origin) {
  const auto timeout = connect_timeout(c).value_or(default_connect_timeout());
  std::string server;
  std::optional<WaitClock::time_point> deadline;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    const std::string now_server = std::string(PQhost(c) ? PQhost(c) : "") + ":" + (PQport(c) ? PQport(c) : "");
    if (!deadline || now_server != server) deadline = earliest(WaitClock::now() + timeout, origin);
    server = now_server;
    if (!wait_socket(c, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) return false;
    state = PQconnectPoll(c);
  }
  return true;
}

// The SQLSTATE of each error a server sent while the connection was being
// opened, in order, and the message as libpq writes it by default. The
// connection's errors are written verbosely so that they carry the code
// ("FATAL:  28P01: password ...", then a "LOCATION:" line): the code is taken
// out and the location dropped.
struct ConnectFailure {
  std::vector<std::string> sqlstates;
  std::string message;
};

ConnectFailure read_connect_failure(const std::string& verbose) {
  static const std::regex coded(R"((\S+:  )([0-9A-Z]{5}): )");
  ConnectFailure out;
  std::string lines;
  std::size_t at = 0;
  while (at < verbose.size()) {
    std::size_t end = verbose.find('\n', at);
    if (end == std::string::npos) end = verbose.size();
    const std::string line = verbose.substr(at, end - at);
    if (!line.starts_with("LOCATION:  ")) {
      if (!lines.empty()) lines += '\n';
      lines += line;
    }
    at = end + 1;
  }
  for (auto it = std::sregex_iterator(lines.begin(), lines.end(), coded); it != std::sregex_iterator(); ++it)
    out.sqlstates.push_back((*it)[2].str());
  out.message = std::regex_replace(lines, coded, "$1");
  return out;
}

// The statement timeout (ms) an options keyword gives the session
// ("-c statement_timeout=N", N in milliseconds), or none.
std::optional<int> opening_statement_timeout(const std::string& options) {
  static const std::regex given(R"((?:^|\s)-c\s*statement_timeout=([0-9]+)(?=\s|$))");
  std::optional<int> out;
  for (auto it = std::sregex_iterator(options.begin(), options.end(), given); it != std::sregex_iterator(); ++it) {
    const std::string n = (*it)[1].str();
    int ms = 0;
    const auto r = std::from_chars(n.data(), n.data() + n.size(), ms);
    out = r.ec == std::errc() ? std::optional<int>(ms) : std::nullopt;
  }
  return out;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const Keywords& keywords, Origin origin) {
  std::vector<const char*> keys, vals;
  keys.reserve(keywords.size() + 1);
  vals.reserve(keywords.size() + 1);
  for (const auto& [k, v] : keywords) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (!c) throw DbError("sem memoria para abrir a conexao", "", origin);
  bool answered = true;
  if (PQstatus(c) != CONNECTION_BAD) {
    PQsetErrorVerbosity(c, PQERRORS_VERBOSE);
    answered = complete_connection(c, origin);
  }
  if (PQstatus(c) != CONNECTION_OK) {
    std::string text = trimmed(PQerrorMessage(c));
    // Still under way: the connect timeout or the thread's deadline passed.
    if (PQstatus(c) != CONNECTION_BAD) text += std::string(text.empty() ? "" : "\n") + "timeout expired";
    const ConnectFailure failure = read_connect_failure(text);
    // The login is refused only when the server says so (class 28: a wrong
    // password, a login the server does not take), or when it asked for a
    // password none was given for. A server shutting down or starting up, or
    // one that ended the session after the login (terminated, the connection
    // lost), is out of reach, whatever password was sent.
    const bool refused = PQconnectionNeedsPassword(c) == 1 ||
                         (!failure.sqlstates.empty() && failure.sqlstates.back().starts_with("28"));
    // Past the TCP connection (not still waiting for it, nor for the next server's).
    const ConnStatusType at = PQstatus(c);
    const bool reached = !answered && at != CONNECTION_STARTED && at != CONNECTION_NEEDED && at != CONNECTION_BAD;
    PQfinish(c);
    DbError error(failure.message.empty() ? "falha ao conectar ao banco de dados" : failure.message, "08001", origin,
                  refused, !answered, reached);
    if (!failure.sqlstates.empty()) error.mark_refused_open_with(failure.sqlstates.back());
    throw error;
  }
  PQsetErrorVerbosity(c, PQERRORS_DEFAULT);
  // Every wait on the server is a poll of the socket within a deadline: no
  // send or read blocks by itself.
  PQsetnonblocking(c, 1);
  PQsetNoticeReceiver(c, drop_notice, nullptr);
  std::unique_ptr<Connection> out(new Connection(c, origin));
  const auto options = keywords.find("options");
  out->opened_timeout_ = options == keywords.end() ? std::nullopt : opening_statement_timeout(options->second);
  out->session_timeout_ = out->opened_timeout_;
  // A PEC's session is looked at through a new connection of the same keywords.
  if (origin == Origin::pec) out->look_with_ = keywords;
  out->checks_client_ = PQserverVersion(c) >= 140000;
  if (out->checks_client_) out->ask_client_checks();
  return out;
}

void Connection::ask_client_checks() {
  // Within the open's own bound; a server that refuses the setting (a
  // pooler in front of it) serves all the same, without the watch.
  const auto deadline = earliest(WaitClock::now() + default_connect_timeout(), origin_);
  const std::string sql = "SET client_connection_check_interval = " + std::to_string(CLIENT_CHECK_INTERVAL.count());
  ResultPtr r(exchange(sql.c_str(), nullptr, deadline ? *deadline : WaitClock::now() + default_connect_timeout()));
  if (failed(r.get())) checks_client_ = false;
}

namespace {

// The server a connection's cancel goes to ("host:port").
std::string cancel_server(PGconn* c) {
  return std::string(PQhost(c) ? PQhost(c) : "") + ":" + (PQport(c) ? PQport(c) : "");
}

// Sends `cancel` on one of the process's cancel threads (db/cancel_sender.hpp:
// libpq's cancel exchange has no limit, and a server that does not take it
// holds that thread alone), then calls `ended` with whether the server took
// it; false when it could not even be queued.
bool cancel_on_own_thread(std::shared_ptr<PGcancel> cancel, std::string server, std::function<void(bool)> ended) {
  return queue_cancel(std::move(cancel), std::move(server), std::move(ended));
}

}  // namespace

std::shared_ptr<void> Connection::follow_caller() {
  if (origin_ != Origin::pec) return nullptr;
  const auto caller = platform::current_caller();
  if (!caller) return nullptr;
  if (caller->gone())
    throw DbError("consulta nao iniciada: quem a pediu encerrou a conexao", "57014", origin_);
  if (!canceller_) {
    PGcancel* cancel = PQgetCancel(conn_);
    if (!cancel) return nullptr;
    canceller_.reset(cancel, PQfreeCancel);
  }
  if (!caller_left_) caller_left_ = std::make_shared<std::atomic<bool>>(false);
  // Run on the thread that saw the caller leave: the cancel, which waits on
  // the server, goes on a thread of its own.
  return caller->when_gone([cancel = canceller_, left = caller_left_, server = cancel_server(conn_)] {
    left->store(true);
    (void)cancel_on_own_thread(cancel, server, [](bool) {});
  });
}

bool Connection::left_by_caller() const { return caller_left_ && caller_left_->load(); }

void Connection::throw_error(pg_result* r) const {
  try {
    throw_result_error(conn_, r, origin_);
  } catch (const DbError& e) {
    // The connection broke with no word of the server's after a change was sent.
    if (commit_at_stake_ && conn_ && PQstatus(conn_) == CONNECTION_BAD && e.sqlstate() == "08006")
      throw commit_unknown(e);
    throw;
  }
}

DbError Connection::commit_unknown(const DbError& e) const {
  if (!commit_at_stake_) return e;
  DbError out(std::string(e.what()) +
                  " (a alteracao enviada pode ter sido feita: nao se sabe se foi gravada, pois sua resposta nao "
                  "chegou)",
              e.sqlstate(), e.origin(), e.login_refused(), e.unanswered(), e.reached(), e.cut());
  if (e.session_state_lost()) out.mark_session_state_lost();
  out.mark_commit_unknown();
  return out;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  in_tx_ = false;
}

bool Connection::closed() const { return !conn_ || PQstatus(conn_) == CONNECTION_BAD || left_by_caller(); }

void Connection::ensure_open() const {
  if (!conn_) throw dropped_by_.value_or(DbError("conexao fechada", "", origin_));
  if (PQstatus(conn_) == CONNECTION_BAD) {
    std::string msg = trimmed(PQerrorMessage(conn_));
    throw DbError(msg.empty() ? "conexao perdida" : msg, "08006", origin_);
  }
}

void Connection::track_transaction() {
  const bool was = in_tx_;
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_ACTIVE:
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
      in_tx_ = true;
      break;
    default:
      in_tx_ = false;
  }
  if (was && !in_tx_) {
    // The transaction's own settings went with it; one of the session's set
    // in it holds only if it committed, which commit() tells.
    local_timeout_.reset();
    local_unknown_ = false;
    local_shortened_ = false;
    local_ours_ = false;
    local_intended_.reset();
    if (pending_session_timeout_) session_timeout_.reset();
    pending_session_timeout_.reset();
  }
}

namespace {

// How long the rest of a stream whose consumer failed is read and dropped
// before the connection is closed instead.
constexpr auto kDrainAfterConsumerFailure = std::chrono::seconds(1);

// The deadline of one answer: the thread's, or the default wait (read once
// by a caller that waits for many answers, a stream's rows) from now.
WaitClock::time_point answer_deadline(Origin origin, std::chrono::seconds wait = statement_wait()) {
  return *earliest(WaitClock::now() + wait, origin);
}

// A statement that may run inside a pipeline's implicit transaction: a
// query or a change of rows (never a command that refuses a transaction).
bool runs_in_transaction(std::string_view sql) {
  const std::string word = first_word(sql);
  return word == "SELECT" || word == "WITH" || word == "INSERT" || word == "UPDATE" || word == "DELETE" ||
         word == "VALUES" || word == "TABLE" || word == "FETCH" || word == "DECLARE";
}

std::string timeout_setting(int ms) {
  return "SELECT set_config('statement_timeout', '" + std::to_string(ms) + "', true)";
}

bool copy_or_broken(PGconn* c, PGresult* r) {
  const auto st = PQresultStatus(r);
  return st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH || PQstatus(c) == CONNECTION_BAD;
}

// A statement that only reads: one query that changes no row, takes no lock
// for a change and touches no setting, sequence or advisory lock; sending it
// again on a new session reads what it would have read.
bool plain_read(std::string_view sql) {
  if (sql.size() > kSettingTextMax || !one_statement(sql)) return false;
  const std::string word = first_word(sql);
  if (word != "SELECT" && word != "WITH" && word != "VALUES" && word != "TABLE" && word != "SHOW") return false;
  for (const char* change : {"INSERT", "UPDATE", "DELETE", "MERGE", "INTO", "SHARE", "SET_CONFIG", "NEXTVAL",
                             "SETVAL", "PG_TERMINATE_BACKEND", "PG_CANCEL_BACKEND", "LO_UNLINK"})
    if (names_word(sql, change)) return false;
  for (const char* prefix : {"pg_advisory", "PG_ADVISORY", "pg_try_advisory", "PG_TRY_ADVISORY"})
    if (sql.find(prefix) != std::string_view::npos) return false;
  return true;
}

// A statement that opens or ends a transaction, or a part of one, itself.
bool controls_transaction(std::string_view sql) {
  const std::string word = first_word(sql);
  return word == "BEGIN" || word == "START" || word == "COMMIT" || word == "END" || word == "ROLLBACK" ||
         word == "ABORT" || word == "SAVEPOINT" || word == "RELEASE" || word == "PREPARE";
}

// A text that commits what its transaction did: a COMMIT (or END) of its
// own, or one among the statements of a longer text.
bool ends_transaction(std::string_view sql) {
  const std::string word = first_word(sql);
  return word == "COMMIT" || word == "END" || (!one_statement(sql) && names_word(sql, "COMMIT"));
}

}  // namespace

bool Connection::send_cancel() {
  std::shared_ptr<PGcancel> cancel(PQgetCancel(conn_), [](PGcancel* c) {
    if (c) PQfreeCancel(c);
  });
  if (!cancel) return false;
  // The cancel runs on a cancel thread while this one waits CANCEL_WAIT.
  struct Outcome {
    std::mutex lock;
    std::condition_variable done;
    bool ended = false;
    bool sent = false;
  };
  auto outcome = std::make_shared<Outcome>();
  const bool started = cancel_on_own_thread(cancel, cancel_server(conn_), [outcome](bool sent) {
    std::lock_guard<std::mutex> guard(outcome->lock);
    outcome->ended = true;
    outcome->sent = sent;
    outcome->done.notify_all();
  });
  if (!started) return false;
  std::unique_lock<std::mutex> guard(outcome->lock);
  outcome->done.wait_for(guard, CANCEL_WAIT, [&] { return outcome->ended; });
  return outcome->ended && outcome->sent;
}

void Connection::ended_at_deadline(const DbError& e) const {
  count_statement_ended_at_deadline();
  // The server ended it at the limit it was given from its caller's wait: to
  // the caller a wait that ran out, as a connection given up on, though the
  // connection goes on.
  throw DbError(e.what(), e.sqlstate(), origin_, false, true);
}

void Connection::give_up() {
  close();
  dropped_by_ = DbError("o servidor do banco de dados nao respondeu dentro do prazo da espera; conexao descartada",
                        "08006", origin_, false, true);
  throw commit_unknown(*dropped_by_);
}

void Connection::cut_off() {
  cut_in_tx_ = in_tx_;
  close();
  // On a PEC, a session its server ended under a statement (told and read
  // again as one, db/error.hpp); on the own database, a cut one.
  std::string text =
      "a conexao com o banco de dados deixou de trazer respostas enquanto o servidor segue respondendo; conexao "
      "descartada e sua sessao encerrada";
  const bool lost = state_.holds_own();
  if (lost) text += ", e com ela o que a sessao guardava (" + state_.held_text() + "), que nenhuma nova sessao refaz";
  dropped_by_ = DbError(text, "08006", origin_, false, false, false, origin_ == Origin::own);
  if (lost) dropped_by_->mark_session_state_lost();
  throw commit_unknown(*dropped_by_);
}

void Connection::fell_silent() {
  close();
  dropped_by_ = DbError(
      "o servidor do banco de dados deixou a consulta sem resposta e nao atendeu uma nova conexao; conexao descartada",
      "08006", origin_, false, true);
  if (silent_found_) {
    try {
      silent_found_(*dropped_by_);
    } catch (...) {
      // Whoever was told: the statement's failure goes on all the same.
    }
  }
  throw commit_unknown(*dropped_by_);
}

bool Connection::flush(WaitClock::time_point deadline) {
  for (;;) {
    const int r = PQflush(conn_);
    if (r <= 0) return r == 0;
    if (!wait_socket(conn_, POLLIN | POLLOUT, deadline)) give_up();
    // What the server sent meanwhile is read, so that it can go on reading.
    if (PQconsumeInput(conn_) == 0) return false;
  }
}

pg_result* Connection::next_result(WaitClock::time_point deadline) {
  auto quiet_since = WaitClock::now();
  const bool looked_at = origin_ == Origin::own ? reopen_.has_value() : look_with_.has_value();
  const bool may_look = looked_at && deadline - quiet_since >= LOOKED_AT_WAITS;
  WaitClock::duration pause = LOOK_AFTER;
  while (PQisBusy(conn_) == 1) {
    const auto look_at = quiet_since + pause;
    if (!may_look || look_at >= deadline) {
      if (!wait_socket(conn_, POLLIN, deadline)) give_up();
    } else if (!wait_socket(conn_, POLLIN, look_at)) {
      if (wait_in_vain(conn_)) give_up();
      // Nothing heard for a while: a slow statement, a session cut on the
      // way, or (a PEC's) a server fallen silent.
      // Our own socket is read before, during and after the look: an answer
      // that has begun to come is working, whatever the server shows.
      const SessionSeen seen = look_at_session(
          PQbackendPID(conn_), origin_ == Origin::pec ? *look_with_ : config::database_kwargs(), origin_, PQsocket(conn_));
      if (seen == SessionSeen::cut) cut_off();
      if (seen == SessionSeen::silent && origin_ == Origin::pec) fell_silent();
      quiet_since = WaitClock::now();
      pause = std::min<WaitClock::duration>(pause * 2, LOOK_MOST);
      continue;
    }
    if (PQconsumeInput(conn_) == 0) break;  // broken: the result tells it
    quiet_since = WaitClock::now();
    pause = LOOK_AFTER;
  }
  return PQgetResult(conn_);
}

pg_result* Connection::exchange(const char* sql, const Params* params, WaitClock::time_point deadline) {
  bool sent;
  if (params) {
    ParamArrays pa(*params);
    sent = PQsendQueryParams(conn_, sql, pa.count(), nullptr, pa.data(), nullptr, nullptr, 0) == 1;
  } else {
    sent = PQsendQuery(conn_, sql) == 1;
  }
  if (!sent || !flush(deadline)) return nullptr;
  // The last result of the text, as PQexec keeps it.
  ResultPtr last;
  while (PGresult* r = next_result(deadline)) {
    last.reset(r);
    if (copy_or_broken(conn_, r)) break;
  }
  return last.release();
}

void Connection::simple(const char* sql) {
  ensure_open();
  commit_at_stake_ = ends_transaction(sql);
  observe(*this, sql);
  ++round_trips_;
  ++exchanges_;
  ResultPtr r(exchange(sql, nullptr, statement_deadline(true)));
  track_transaction();
  if (failed(r.get())) throw_error(r.get());
}

std::optional<int> Connection::server_bound() const {
  const auto left = wait_left(origin_);
  const auto known = known_statement_timeout();
  // A transaction a bound shortened goes back to its caller's timeout once
  // that bound is over (within the one now in force).
  const bool shortened = in_tx_ && local_shortened_ && local_intended_ && known;
  if (!left) {
    if (shortened) return local_intended_;
    return std::nullopt;
  }
  const long long left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
  const long long wanted =
      std::min<long long>(2147483647LL, std::max<long long>(1, std::max(left_ms - SERVER_MARGIN.count(), left_ms / 2)));
  if (shortened) {
    const long long back = std::min<long long>(*local_intended_, wanted);
    if (back > *known + SERVER_MARGIN.count() / 2) return static_cast<int>(back);
  }
  // A timeout the caller gave that ends by the deadline serves as it is; one
  // set here under a bound, while it ends halfway between the wanted one and
  // the deadline, or sooner.
  if (known && *known > 0) {
    const bool ours = in_tx_ && local_ours_;
    if (*known <= (ours ? wanted + (left_ms - wanted) / 2 : left_ms)) return std::nullopt;
  }
  return static_cast<int>(wanted);
}

WaitClock::time_point Connection::statement_deadline(bool single) const {
  auto deadline = answer_deadline(origin_);
  const auto known = single ? known_statement_timeout() : std::nullopt;
  if (known && *known > 0)
    deadline = std::min(deadline, WaitClock::now() + std::chrono::milliseconds(*known) + SERVER_MARGIN);
  return deadline;
}

// Sends the statements in one pipeline and waits once. Only the last has
// parameters. Returns the last statement's result; the first failure met is
// thrown.
std::shared_ptr<pg_result> Connection::pipelined(const std::vector<std::string>& leading, const char* last,
                                                 const Params* params, WaitClock::time_point deadline) {
  ParamArrays pa(params ? *params : Params{});
  for (const auto& sql : leading) observe(*this, sql);
  observe(*this, last);
  round_trips_ += leading.size() + 1;
  ++exchanges_;
  bool sent = PQenterPipelineMode(conn_) == 1;
  for (const auto& sql : leading)
    sent = sent && PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  sent = sent && PQsendQueryParams(conn_, last, pa.count(), nullptr, pa.data(), nullptr, nullptr, 0) == 1;
  sent = sent && PQpipelineSync(conn_) == 1 && flush(deadline);
  const std::size_t count = leading.size() + 1;
  std::vector<ResultPtr> results(count);
  bool lost = !sent;
  for (std::size_t i = 0; i < count && !lost; ++i) {
    results[i].reset(next_result(deadline));
    if (!results[i]) {
      lost = true;
      break;
    }
    // Each query's results end with a null.
    while (PGresult* extra = next_result(deadline)) {
      PQclear(extra);
      if (PQstatus(conn_) == CONNECTION_BAD) break;
    }
  }
  if (!lost) {
    ResultPtr sync(next_result(deadline));
    lost = !sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC;
  }
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
  track_transaction();
  for (auto& r : results) {
    if (r && failed(r.get()) && PQresultStatus(r.get()) != PGRES_PIPELINE_ABORTED) throw_error(r.get());
  }
  ResultPtr& out = results.back();
  if (lost || !out || failed(out.get())) throw_error(out ? out.get() : nullptr);
  return share(out.release());
}

std::shared_ptr<pg_result> Connection::run(std::string_view sql_view, const Params& params) {
  revive();
  const bool began = !in_tx_;
  const bool plain = reopen_ && plain_read(sql_view);
  // Sent again on a new session only when that does what this one would
  // have: the session holds nothing a new one lacks (its settings are sent
  // to it first), and the statement began its transaction (nothing of it
  // committed, and what it did rolled back as its session ended) or is a
  // read after reads alone.
  const bool first = began && !autocommit_ && one_statement(sql_view) && !controls_transaction(sql_view);
  const bool again = reopen_ && !state_.holds_own() && (first || (plain && (began || tx_plain_)));
  try {
    auto out = run_once(sql_view, params);
    note_plainness(plain, began);
    note_session(sql_view, params, out.get());
    return out;
  } catch (const DbError& e) {
    if (!e.cut() || !again) {
      if (conn_) note_plainness(plain, began);
      throw;
    }
  }
  replace_session();
  auto out = run_once(sql_view, params);
  note_plainness(plain, true);
  note_session(sql_view, params, out.get());
  return out;
}

std::shared_ptr<pg_result> Connection::run_once(std::string_view sql_view, const Params& params) {
  ensure_open();
  check_sql(sql_view);
  // A change in autocommit, or a commit, is done once the server ran it,
  // whether or not its answer reaches us.
  commit_at_stake_ = (autocommit_ && !plain_read(sql_view)) || ends_transaction(sql_view);
  const auto following = follow_caller();
  const bool begin = !autocommit_ && !in_tx_;
  const bool single = one_statement(sql_view);
  std::optional<int> bound = server_bound();
  // In autocommit a text is a transaction of its own: the setting goes with
  // it only in one pipeline, which takes one statement that runs in a
  // transaction.
  if (bound && autocommit_ && !(single && runs_in_transaction(sql_view))) bound.reset();
  const auto deadline = statement_deadline(single);
  const bool under_bound = bound || (in_tx_ && local_ours_);
  std::string sql(sql_view);
  std::shared_ptr<pg_result> out;
  try {
    if (params.empty() && !(autocommit_ && bound)) {
      // Without parameters the simple protocol serves (it also takes a text
      // of several statements); the BEGIN and the setting ride in the same
      // message.
      std::string text;
      if (begin) {
        observe(*this, "BEGIN");
        text = "BEGIN;\n";
      }
      if (bound) {
        const std::string setting = timeout_setting(*bound);
        observe(*this, setting);
        text.append(setting).append(";\n");
      }
      observe(*this, sql);
      round_trips_ += 1 + (begin ? 1 : 0) + (bound ? 1 : 0);
      ++exchanges_;
      ResultPtr r(exchange(text.empty() ? sql.c_str() : text.append(sql).c_str(), nullptr, deadline));
      track_transaction();
      if (failed(r.get())) throw_error(r.get());
      out = share(r.release());
    } else if (begin || bound) {
      std::vector<std::string> leading;
      if (begin) leading.emplace_back("BEGIN");
      if (bound) leading.push_back(timeout_setting(*bound));
      out = pipelined(leading, sql.c_str(), &params, deadline);
    } else {
      observe(*this, sql);
      ++round_trips_;
      ++exchanges_;
      ResultPtr r(exchange(sql.c_str(), &params, deadline));
      track_transaction();
      if (failed(r.get())) throw_error(r.get());
      out = share(r.release());
    }
  } catch (const DbError& e) {
    if (conn_) note_statement(sql_view, params, std::nullopt, false);
    if (under_bound && e.is_query_canceled() && !left_by_caller()) ended_at_deadline(e);
    throw;
  } catch (...) {
    if (conn_) note_statement(sql_view, params, std::nullopt, false);
    throw;
  }
  note_statement(sql_view, params, bound, true);
  return out;
}

// Before a statement sent on its own (a stream, a copy): the setting of the
// server-side timeout, in the open transaction, as an exchange of its own.
void Connection::bound_on_server() {
  if (!in_tx_) return;
  const auto bound = server_bound();
  if (!bound) return;
  simple(timeout_setting(*bound).c_str());
  note_statement({}, {}, bound, true);
}

Result Connection::exec(std::string_view sql, const Params& params) {
  ResultSet set(run(sql, params));
  set.numeric_text = numeric_text_;
  Result out;
  PGresult* p = set.res.get();
  out.has_rows = PQresultStatus(p) == PGRES_TUPLES_OK;
  out.affected = affected_of(p);
  if (out.has_rows) {
    out.rows.reserve(static_cast<size_t>(set.ntuples));
    for (int r = 0; r < set.ntuples; ++r) out.rows.push_back(set.row(r));
  }
  for (std::size_t c = 0; c < set.kinds.size(); ++c)
    if (set.kinds[c] == detail::Kind::Numeric) out.numeric_columns.push_back(set.names[c]);
  out.columns = std::move(set.names);
  return out;
}

TextRows Connection::exec_text(std::string_view sql, const Params& params) {
  return TextRows(run(sql, params), numeric_text_);
}

TextRows::TextRows(std::shared_ptr<pg_result> res, bool numeric_text) : res_(std::move(res)) {
  rows_ = PQresultStatus(res_.get()) == PGRES_TUPLES_OK ? PQntuples(res_.get()) : 0;
  auto set = std::make_shared<ResultSet>(res_);
  set->numeric_text = numeric_text;
  set_ = std::move(set);
}

ColumnType TextRows::type(int column) const {
  switch (set_->kinds[static_cast<std::size_t>(column)]) {
    case detail::Kind::Int: return ColumnType::integer;
    case detail::Kind::Float: return ColumnType::real;
    case detail::Kind::Numeric: return set_->numeric_text ? ColumnType::text : ColumnType::numeric;
    case detail::Kind::Bool: return ColumnType::boolean;
    case detail::Kind::Json: return ColumnType::json;
    case detail::Kind::DateTime: return ColumnType::timestamp;
    case detail::Kind::Text: break;
  }
  return ColumnType::text;
}

nlohmann::ordered_json TextRows::value(int row, int column) const { return set_->value(row, column); }

Row TextRows::row(int row) const { return set_->row(row); }

int TextRows::columns() const { return res_ ? PQnfields(res_.get()) : 0; }

int TextRows::column(std::string_view name) const {
  int found = -1;
  if (!res_) return found;
  for (int c = 0; c < PQnfields(res_.get()); ++c)
    if (name == PQfname(res_.get(), c)) found = c;
  return found;
}

bool TextRows::is_null(int row, int column) const { return PQgetisnull(res_.get(), row, column) == 1; }

std::string_view TextRows::text(int row, int column) const {
  return {PQgetvalue(res_.get(), row, column), static_cast<std::size_t>(PQgetlength(res_.get(), row, column))};
}

void Connection::exec_each(std::string_view sql_view, const Params& params,
                           const std::function<void(const Row&)>& on_row) {
  revive();
  ensure_open();
  const bool read = plain_read(sql_view);
  note_plainness(reopen_ && read, !in_tx_);
  check_sql(sql_view);
  const auto following = follow_caller();
  if (!autocommit_ && !in_tx_) simple("BEGIN");
  bound_on_server();
  commit_at_stake_ = autocommit_ && !read;
  const bool under_bound = in_tx_ && local_ours_;
  std::string sql(sql_view);
  ParamArrays pa(params);
  observe(*this, sql);
  ++round_trips_;
  ++exchanges_;
  const std::chrono::seconds wait = statement_wait();
  // Each row is waited for on its own, within the statement's known timeout.
  const auto known = known_statement_timeout();
  const auto row_deadline = [&] {
    const auto deadline = answer_deadline(origin_, wait);
    if (!known || *known <= 0) return deadline;
    return std::min(deadline, WaitClock::now() + std::chrono::milliseconds(*known) + SERVER_MARGIN);
  };
  const bool sent = PQsendQueryParams(conn_, sql.c_str(), pa.count(), nullptr, pa.data(), nullptr, nullptr, 0) == 1;
  if (sent) PQsetSingleRowMode(conn_);
  if (!sent || !flush(row_deadline())) {
    track_transaction();
    throw_error(nullptr);
  }
  ResultPtr error;
  std::exception_ptr consumer_error;
  std::unique_ptr<ResultSet> shape;
  // Once the consumer failed, the rest of the stream is read and dropped, the
  // connection kept for its caller. A rest that goes on past a moment is
  // cancelled: the rows still arriving show that the server answers, so the
  // cancel's own exchange with it ends at once. A connection whose cancel
  // could not be sent is closed instead (the server ends the statement as it
  // finds its client gone).
  std::optional<WaitClock::time_point> drain_until;
  for (;;) {
    if (drain_until && WaitClock::now() >= *drain_until) {
      drain_until = WaitClock::time_point::max();
      if (!send_cancel()) {
        close();
        break;
      }
    }
    PGresult* raw = nullptr;
    try {
      // Each row is waited for on its own: a long stream is no late answer.
      raw = next_result(row_deadline());
    } catch (const DbError&) {
      if (!consumer_error) throw;
      break;  // the connection is gone; the consumer's failure is the one told
    }
    if (!raw) break;
    ResultPtr r(raw);
    auto st = PQresultStatus(raw);
    if (st == PGRES_SINGLE_TUPLE && !consumer_error) {
      try {
        if (!shape) shape = std::make_unique<ResultSet>(share(r.release()));
        else shape->res = share(r.release());
        on_row(shape->row(0));
      } catch (...) {
        consumer_error = std::current_exception();
        drain_until = WaitClock::now() + kDrainAfterConsumerFailure;
      }
    } else if (failed(raw) && !error) {
      error = std::move(r);
    }
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
  if (consumer_error) {
    if (conn_) track_transaction();
    std::rethrow_exception(consumer_error);
  }
  track_transaction();
  if (error) {
    const char* state = PQresultErrorField(error.get(), PG_DIAG_SQLSTATE);
    if (under_bound && state && std::string_view(state) == "57014" && !left_by_caller()) {
      try {
        throw_error(error.get());
      } catch (const DbError& e) {
        ended_at_deadline(e);
      }
    }
    throw_error(error.get());
  }
  note_session(sql_view, params, nullptr);
}

std::int64_t Connection::copy_in(std::string_view sql_view, std::string_view data) {
  revive();
  ensure_open();
  note_plainness(false, !in_tx_);
  check_sql(sql_view);
  const auto following = follow_caller();
  if (!autocommit_ && !in_tx_) simple("BEGIN");
  bound_on_server();
  commit_at_stake_ = autocommit_;
  const std::string sql(sql_view);
  observe(*this, sql);
  ++round_trips_;
  ++exchanges_;
  ResultPtr start(exchange(sql.c_str(), nullptr, statement_deadline(true)));
  if (!start || PQresultStatus(start.get()) != PGRES_COPY_IN) {
    track_transaction();
    throw_error(start.get());
  }
  const std::chrono::seconds wait = statement_wait();
  // Each put waits for room within its own deadline (the thread's first).
  const auto put = [this, wait](const std::function<int()>& one) {
    const auto deadline = answer_deadline(origin_, wait);
    for (;;) {
      const int r = one();
      if (r != 0) return r == 1;
      if (!flush(deadline)) return false;
    }
  };
  constexpr std::size_t kChunk = 1 << 20;
  bool sent = true;
  for (std::size_t at = 0; sent && at < data.size(); at += kChunk) {
    const int size = static_cast<int>(std::min(kChunk, data.size() - at));
    sent = put([&] { return PQputCopyData(conn_, data.data() + at, size); });
  }
  sent = put([&] { return PQputCopyEnd(conn_, sent ? nullptr : "envio do COPY interrompido"); }) && sent;
  sent = flush(answer_deadline(origin_, wait)) && sent;
  ResultPtr error;
  std::int64_t copied = 0;
  const auto deadline = answer_deadline(origin_, wait);
  while (PGresult* raw = next_result(deadline)) {
    ResultPtr r(raw);
    if (failed(raw)) {
      if (!error) error = std::move(r);
    } else {
      copied = affected_of(raw);
    }
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
  track_transaction();
  if (error || !sent) throw_error(error.get());
  return copied;
}

void Connection::commit() {
  if (!in_tx_) {
    // A transaction a cut ended is lost, not committed.
    if (cut_in_tx_ && dropped_by_) throw *dropped_by_;
    return;
  }
  ensure_open();
  if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
    // The server would answer COMMIT with a silent rollback: report it.
    state_.transaction_ended();
    simple("ROLLBACK");
    throw DbError("current transaction is aborted, commands ignored until end of transaction block", "25P02", origin_);
  }
  const auto committed = pending_session_timeout_;
  try {
    simple("COMMIT");
  } catch (...) {
    state_.transaction_ended();
    throw;
  }
  if (committed) session_timeout_ = committed;
  state_.committed();
}

void Connection::rollback() {
  cut_in_tx_ = false;  // what a cut ended is rolled back by its server
  state_.transaction_ended();
  if (!in_tx_) return;
  simple("ROLLBACK");
}

void Connection::set_autocommit(bool on) {
  if (on == autocommit_) return;
  if (in_tx_) throw DbError("autocommit nao pode mudar com uma transacao aberta", "");
  autocommit_ = on;
}

void Connection::reset_for_pool() {
  struct AutocommitOff {
    Connection& c;
    ~AutocommitOff() { c.autocommit_ = false; }
  } off{*this};
  ensure_open();
  commit_at_stake_ = false;
  // DISCARD ALL takes back the watch over the client too: asked again with it.
  const std::string watch = "SET client_connection_check_interval = " + std::to_string(CLIENT_CHECK_INTERVAL.count());
  if (in_tx_) {
    autocommit_ = true;
    if (checks_client_) pipelined({"ROLLBACK", "DISCARD ALL"}, watch.c_str(), nullptr, statement_deadline(false));
    else pipelined({"ROLLBACK"}, "DISCARD ALL", nullptr, statement_deadline(false));
  } else {
    autocommit_ = true;
    if (checks_client_) pipelined({"DISCARD ALL"}, watch.c_str(), nullptr, statement_deadline(false));
    else simple("DISCARD ALL");
  }
  note_statement("DISCARD ALL", {}, std::nullopt, true);
  if (in_tx_) throw DbError("conexao continua em transacao apos o reset", "");
  unlimited_lock_wait_ = false;  // DISCARD ALL went back to the opening settings
  state_.discarded();
}

void Connection::follow_migration_lock_wait(bool migration) {
  if (migration == unlimited_lock_wait_) return;
  const char* sql = migration ? "SET lock_timeout = 0" : "RESET lock_timeout";
  if (in_tx_) {
    // The setting becomes part of the open transaction. Only a rollback of
    // it would undo the setting behind the flag, and a rolled-back
    // transaction inside a migration ends the run anyway.
    exec(sql);
  } else {
    in_autocommit([&] { exec(sql); });
  }
  unlimited_lock_wait_ = migration;
}

// ---------------------------------------------------------------------------
// connect
// ---------------------------------------------------------------------------

std::chrono::seconds statement_wait() { return seconds_setting("QUORVEL_V2_DB_WAIT_S", 3600, 86400); }

std::chrono::seconds default_connect_timeout() { return std::chrono::seconds(10); }

std::optional<std::chrono::seconds> connect_timeout_of(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n <= 0) return std::nullopt;
  return std::chrono::seconds(std::max(2L, n));
}

long lock_timeout_ms() {
  constexpr long kDefault = 300000;
  const char* v = std::getenv("QUORVEL_V2_DB_LOCK_TIMEOUT_MS");
  if (!v) return kDefault;
  const std::string s = ascii::trim(v);
  long ms = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || ms < 0) return kDefault;
  return std::min(ms, 2147483647L);  // the server's limit for the setting
}

namespace {

std::atomic<long long> g_process_mark{0};

// The application name `kw` opens with (its own, PGAPPNAME's, or a plain
// one), ending with the process's mark.
void carry_process_mark(Keywords& kw) {
  const long long mark = g_process_mark.load();
  if (mark <= 0) return;
  const std::string suffix = PROCESS_MARK + std::to_string(mark);
  const auto given = kw.find("application_name");
  const char* env = std::getenv("PGAPPNAME");
  std::string name = given != kw.end() ? given->second : env && *env ? env : "quorvel-aps:db";
  constexpr std::size_t kNameBytes = 63;
  if (name.size() > kNameBytes - suffix.size()) name.resize(kNameBytes - suffix.size());
  kw["application_name"] = name + suffix;
}

}  // namespace

void set_process_mark(long long mark) { g_process_mark.store(mark > 0 ? mark : 0); }

namespace detail {

std::unique_ptr<Connection> open_own(const Keywords& extras, bool migration) {
  for (const char* k : {"row_factory", "cursor_factory"}) {
    if (extras.count(k)) {
      throw std::invalid_argument(std::string("argumento repetido: ") + k + " (a forma das linhas e fixa)");
    }
  }
  Keywords kw = config::database_kwargs();
  std::string caller_options;
  for (const auto& [k, v] : extras) {
    if (k == "options") caller_options = v;
    else kw[k] = v;
  }
  // The system's statements run without JIT: their plans are made anew on
  // every call, and the server's estimates cross its compile thresholds as
  // the stored history grows (the latest load of each task, a load's
  // summaries), where a compile costs far more than the read itself. The
  // session's opening setting holds past DISCARD ALL and over a database's or
  // role's own setting. The lock timeout and this go first so that a
  // caller's own -c setting wins.
  std::string options =
      "-c lock_timeout=" + std::to_string(migration ? 0 : lock_timeout_ms()) + " -c jit=off";
  if (!caller_options.empty()) options += " " + caller_options;
  kw["options"] = options;
  kw.try_emplace("client_encoding", "UTF8");
  carry_process_mark(kw);
  // A connection opened tells an outage this process was telling that the
  // database is back; one that cannot be opened is where an outage begins.
  auto& outage = own_database_outage();
  const auto mark = outage.asking();
  std::unique_ptr<Connection> c;
  try {
    c = Connection::open(kw);
  } catch (const std::exception& e) {
    outage.failed(e);
    throw;
  }
  outage.opened(mark);
  ConnectionAccess::mark_genuine(*c);
  ConnectionAccess::remember_opening(*c, extras);
  if (migration) ConnectionAccess::mark_unlimited_lock_wait(*c);
  return c;
}

}  // namespace detail

std::unique_ptr<Connection> connect(const Keywords& extras) {
  return detail::open_own(extras, schema_changes_allowed());
}

}  // namespace quorvel::db
