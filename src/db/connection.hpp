// One libpq connection to the system's own PostgreSQL database, the bound
// parameters it sends and the rows it returns.
//
// Statements are written with libpq placeholders ($1 .. $n) and a plain '%';
// values always travel as bound parameters. Table and column names built
// from data go only through safe_identifier / safe_base_suffix / quote_ident
// (db/identifiers.hpp).
//
// Connections run in transaction mode: the wrapper sends BEGIN before the
// first statement after a commit or rollback and tracks whether a
// transaction is open. Rows are ordered_json objects in column order, typed
// by the result column's OID (int2/4/8 -> integer, float4/8 -> number,
// numeric -> number unless it does not fit a double exactly, then text,
// bool, json/jsonb -> parsed JSON, timestamps -> ISO 8601 text with "T" and
// the offset as hours and minutes ("2025-03-05T17:07:00+00:00"), date and
// time -> ISO text as the server writes it, everything else -> text,
// NULL -> null).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/error.hpp"
#include "db/session_state.hpp"
#include "db/wait_bound.hpp"

struct pg_cancel;
struct pg_conn;
struct pg_result;

namespace quorvel::db {

using Row = nlohmann::ordered_json;  // always an object
using Rows = std::vector<Row>;
using Keywords = std::map<std::string, std::string>;

// A structured value sent as JSON text (for json/jsonb columns).
struct JsonParam {
  nlohmann::ordered_json value;
};
JsonParam json_param(nlohmann::ordered_json value);

// One bound parameter. NULL, bool, integer, double, text or JSON.
class Param {
public:
  Param() : v_(nullptr) {}
  Param(std::nullptr_t) : v_(nullptr) {}
  Param(bool b) : v_(b) {}
  Param(int i) : v_(static_cast<std::int64_t>(i)) {}
  Param(long i) : v_(static_cast<std::int64_t>(i)) {}
  Param(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Param(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Param(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Param(double d) : v_(d) {}
  Param(const char* s) : v_(nullptr) {
    if (s) v_ = std::string(s);
  }
  Param(std::string s) : v_(std::move(s)) {}
  Param(std::string_view s) : v_(std::string(s)) {}
  Param(JsonParam j) : v_(std::move(j)) {}
  template <class T>
  Param(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = Param(*o);
  }
  // A JSON scalar becomes the matching parameter; arrays/objects become JSON text.
  static Param from_json(const nlohmann::ordered_json& j);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // Text form sent to the server (empty optional for NULL).
  std::optional<std::string> text() const;

private:
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, JsonParam> v_;
};
using Params = std::vector<Param>;

// Result of one statement.
struct Result {
  Rows rows;
  std::vector<std::string> columns;
  std::vector<std::string> numeric_columns;  // the columns of type numeric
  std::int64_t affected = 0;  // rows changed by INSERT/UPDATE/DELETE, or returned
  bool has_rows = false;      // the statement produced a result set
};

// The rows of one statement as the server sent them (text format), read in
// place without building records: for rows that go on as text (a page
// copied into another table). Cheap to copy (the result is shared).
namespace detail {
struct ResultSet;
}

// The type of a column as a record holds its cells.
enum class ColumnType : unsigned char { integer, real, numeric, boolean, json, timestamp, text };

class TextRows {
public:
  TextRows() = default;
  // `numeric_text`: numeric cells read as records of a connection that
  // keeps them as text (Connection::set_numeric_text).
  explicit TextRows(std::shared_ptr<pg_result> res, bool numeric_text = false);
  int size() const { return rows_; }
  int columns() const;
  // The position of a column by name (the last of that name, as a record
  // keeps it), or -1 when the statement has none.
  int column(std::string_view name) const;
  ColumnType type(int column) const;
  bool is_null(int row, int column) const;
  // The cell's text ("" for NULL).
  std::string_view text(int row, int column) const;
  // The cell, and the whole row, as Connection::exec gives them.
  nlohmann::ordered_json value(int row, int column) const;
  Row row(int row) const;

private:
  std::shared_ptr<pg_result> res_;
  std::shared_ptr<const detail::ResultSet> set_;
  int rows_ = 0;
};

class Cursor;
namespace detail {
struct ConnectionAccess;
}

// One libpq connection (RAII). Not for use by two threads at once. Every
// wait on the server (the open, each answer) ends by the calling thread's
// deadline for the connection's database (db::wait_deadline(origin)), or
// else by the connect timeout and statement_wait(); past it the connection
// is dropped and the wait fails with an unanswered DbError
// (DbError::unanswered).
//
// The server is told the deadline. A statement sent while the thread has one
// runs under a server-side statement timeout no longer than what is left of
// it: where the session's timeout, as far as the connection knows it, ends
// after the deadline (or is unknown), the statement is preceded in
// its own message (no extra exchange) by set_config('statement_timeout', ...,
// true) of what is left less that margin (half of what is left, when that is
// less). The setting is the transaction's: in transaction mode it lasts to
// the transaction's end, in autocommit to the statement's, so a session goes
// back to a pool with the timeout its owner gave it. A slow server thus ends
// the statement itself (SQLSTATE 57014) and nothing of ours is left waiting
// on it once its caller gave up; a silent one is given up at the deadline.
// In autocommit a text of several statements, or a command that cannot run
// in a transaction, cannot carry the setting and keeps the session's timeout.
//
// A connection of the own database opened by connect() whose server has sent
// nothing for a while under a statement (LOOK_AFTER, then twice as long each
// time up to LOOK_MOST; waits shorter than LOOKED_AT_WAITS are never looked
// at) has its session looked at through a new connection of its own: a
// session its server no longer has, or one idle since more than a second
// before the look began (or blocked writing to us) while nothing reaches us,
// was cut on the way (a relay or a firewall that stopped carrying it while
// new connections pass). Its own socket is read first and again before any
// judgement, and the look's waits end as soon as it can be read: an answer
// that came before or during the look is working, and its session is never
// ended. A session found cut has its server told to end it, the connection
// is dropped and the wait fails as a cut DbError (DbError::cut), never as the
// database away; a change in autocommit or a COMMIT whose session was so
// lost, or broke or went unanswered after it was sent, may have been made,
// and is told as a change whose commit cannot be known
// (DbError::commit_unknown), never as one that failed. The look's open has
// the server's own connect bound (its keywords' connect_timeout, else the
// default one), within the waiter's deadline. A look whose connection cannot
// be opened tells nothing: the wait goes on to its deadline; one that finds
// the session cut asks its server to end it and waits for that (a second at
// most), so that nothing the session did of an open transaction stays. A
// statement cut so is sent again once on a new session of the same keywords,
// when the session holds nothing of its own that a new one would lack
// (db/session_state.hpp: its settings are sent to the new session first, in
// their order) and either it began its transaction in transaction mode (one
// statement, no transaction control: nothing of it was committed, and what
// it did was rolled back with its session) or it is a plain read (SELECT,
// WITH, VALUES, TABLE or SHOW without a change of rows or settings) that
// began its transaction, or ran in autocommit, or came after plain reads
// alone in its transaction (what a new transaction at the same level reads).
// A cut statement not sent again leaves its failure to its caller; the
// connection's next statement, once the caller rolled back a transaction the
// cut ended, goes on a new session. A session that held what no new one
// takes again by itself (a session advisory lock, LISTEN, a prepared
// statement, a temporary table, a cursor WITH HOLD) is never replaced: its
// cut says what went with it (DbError::session_state_lost), and so does
// every later statement on the connection, which stays without a session
// until its owner opens another and takes what it needs again there (or
// ends what depended on it).
//
// A connection to a client's PEC (opened with Origin::pec) is looked at in
// the same way, through a new connection of its own keywords: a session cut
// on the way is ended on its server and its statement fails as a session
// the PEC ended (sent again by nothing here); a look whose own connection
// the PEC leaves unanswered its whole connect bound (its own, never a shorter
// one of ours; an open cut short tells nothing) finds the PEC silent:
// the connection is dropped, its statement fails at once as one the PEC
// left unanswered (DbError::unanswered), and whoever asked to be told
// (when_silent) is, so that the asks after it know the PEC silent. While a
// look finds a server silent, the other statements that look at it are
// told the same without a connection of their own. A statement waiting on
// a lock, or running, is working: it waits on to its deadline.
//
// The wait of one statement is also held to the session's known statement
// timeout plus SERVER_MARGIN: past it the server would have ended the
// statement had it been answering. The known timeout is the one the session
// was opened with ("-c statement_timeout=" in its options) or set through
// set_statement_timeout; a statement of the caller's own that names the
// setting makes it unknown (no such hold, and the setting sent under every
// deadline) until it is set again.
//
// A statement on a PEC run for a caller that leaves (a request whose client
// closed its connection, platform/caller_watch.hpp) is cancelled on its
// server at once, and none is begun for a caller that has left; such a
// connection counts as closed from then on, so that no cancel still on its
// way reaches another borrower's statement. A server that watches its
// clients (PostgreSQL 14 and later) is asked to look at the connection every
// CLIENT_CHECK_INTERVAL, so that a statement whose process was killed ends
// there within seconds too.
class Connection {
public:
  static constexpr std::chrono::seconds LOOK_AFTER{1};
  static constexpr std::chrono::seconds LOOK_MOST{16};
  static constexpr std::chrono::seconds LOOKED_AT_WAITS{3};

  // Opens a connection with the given keywords (libpq names). Every DbError
  // of the connection, a refused opening included, carries `origin`.
  static std::unique_ptr<Connection> open(const Keywords& keywords, Origin origin = Origin::own);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement (BEGIN is sent first when in transaction mode and no
  // transaction is open). Throws DbError.
  Result exec(std::string_view sql, const Params& params = {});
  // The same statement with its rows left as the server's text.
  TextRows exec_text(std::string_view sql, const Params& params = {});
  // Runs a statement whose rows are handed to `on_row` one by one without
  // keeping them (single-row mode).
  void exec_each(std::string_view sql, const Params& params, const std::function<void(const Row&)>& on_row);
  // Runs a `COPY ... FROM STDIN` statement (text format) fed with `data`, in
  // the same transaction rules as exec. Returns the rows copied. Throws DbError.
  std::int64_t copy_in(std::string_view sql, std::string_view data);

  void commit();
  void rollback();
  bool in_transaction() const { return in_tx_; }
  // With this on, exec answers numeric cells as the server's text ("12.50"
  // keeps its scale) instead of numbers; for writers of files that must
  // show the figures exactly as stored.
  void set_numeric_text(bool on) { numeric_text_ = on; }
  bool autocommit() const { return autocommit_; }
  void set_autocommit(bool on);  // refused while a transaction is open
  bool closed() const;           // closed by us or broken
  void close();
  pg_conn* native() { return conn_; }
  // Number of statements sent to the server (BEGIN/COMMIT/ROLLBACK included).
  std::uint64_t round_trips() const { return round_trips_; }
  // Number of waits for the server's answer. The BEGIN that opens a
  // transaction travels with the first statement, and the reset of a returned
  // connection sends its ROLLBACK and DISCARD ALL together, so this is at
  // most round_trips().
  std::uint64_t exchanges() const { return exchanges_; }

  // A PEC connection: `found` is told (on the statement's thread, before its
  // failure is thrown) when a look at its session finds the PEC silent.
  void when_silent(std::function<void(const DbError&)> found) { silent_found_ = std::move(found); }

  // Rolls back, runs DISCARD ALL in autocommit and leaves autocommit off
  // (also when the reset fails). Used before a connection goes back idle.
  void reset_for_pool();

  // Inside a migration scope (`migration`) lock waits have no limit; outside
  // it the connection returns to the lock timeout it was opened with. The
  // setting is sent only when it changes: outside a transaction on its own,
  // inside one as part of it.
  void follow_migration_lock_wait(bool migration);

  // Sets the server's statement timeout (ms, 0 none) of the session ("SET
  // statement_timeout", which a transaction open now keeps only when it
  // commits) or of the open transaction ("SET LOCAL", which begins one in
  // transaction mode), and keeps it known.
  enum class TimeoutScope { session, transaction };
  void set_statement_timeout(int ms, TimeoutScope scope);
  // The same, told of a timeout the caller has just set by a statement of its
  // own (set_config).
  void statement_timeout_was_set(int ms, TimeoutScope scope);
  // The statement timeout the next statement runs under as far as the
  // connection knows it (ms, 0 none); none when unknown.
  std::optional<int> known_statement_timeout() const;

private:
  friend class Cursor;
  friend struct detail::ConnectionAccess;
  Connection(pg_conn* c, Origin origin) : conn_(c), origin_(origin) {}
  // Throws the error of `r` (or of the connection when null) as a DbError.
  [[noreturn]] void throw_error(pg_result* r) const;
  // `e`, told as a change whose commit cannot be known when the statement it
  // ended was one that commits (a change in autocommit, a COMMIT).
  DbError commit_unknown(const DbError& e) const;
  // The server did not answer by `deadline`: the connection is dropped (a
  // cancel would wait on the same server) and an unanswered DbError thrown.
  [[noreturn]] void give_up();
  // A statement the server ended (57014) under the limit set from the
  // thread's deadline: counted, and thrown as a wait that ran out.
  [[noreturn]] void ended_at_deadline(const DbError& e) const;
  // The session was found cut under a statement (see the class comment): the
  // connection is dropped and a cut DbError thrown.
  [[noreturn]] void cut_off();
  // A look found the PEC silent under a statement: the connection is
  // dropped, when_silent told, and an unanswered DbError thrown.
  [[noreturn]] void fell_silent();
  // The statement once, as run() sends it.
  std::shared_ptr<pg_result> run_once(std::string_view sql, const Params& params);
  // A new session of the same keywords in place of a cut one. Throws the open's failure.
  void replace_session();
  // Before a statement: a connection cut with no transaction of its caller's
  // left open goes on a new session.
  void revive();
  // What a statement that was sent tells of whether a cut may be mended by
  // sending again (`plain`: a plain read; `began`: it began its transaction).
  void note_plainness(bool plain, bool began);
  // What a statement that ran (`answer`: its result, when at hand) left the
  // session holding of its own.
  void note_session(std::string_view sql, const Params& params, const pg_result* answer);
  // Runs `work` with autocommit on, then back as it was.
  void in_autocommit(const std::function<void()>& work);
  // The settings the cut session had, sent to the new one in its place;
  // throws, the connection dropped, when one is refused.
  void carry_settings();
  // Asks the server to cancel the statement under way; false when it could
  // not be asked, or the server did not take the cancel within CANCEL_WAIT.
  bool send_cancel();
  // Sends what libpq holds for the server; false when the connection failed.
  bool flush(WaitClock::time_point deadline);
  // The next result of what was sent (null after the last), waited for
  // until `deadline`. The caller owns it.
  pg_result* next_result(WaitClock::time_point deadline);
  // Sends one statement's text (with `params`, bound; without, by the
  // simple protocol) and waits for its last result, as PQexec does.
  pg_result* exchange(const char* sql, const Params* params, WaitClock::time_point deadline);
  void simple(const char* sql);
  void ensure_open() const;
  void track_transaction();
  std::shared_ptr<pg_result> run(std::string_view sql, const Params& params);
  // Sends the leading statements (none with parameters) and the last one in
  // one pipeline and waits once until `deadline`; the last one's result.
  std::shared_ptr<pg_result> pipelined(const std::vector<std::string>& leading, const char* last,
                                       const Params* params, WaitClock::time_point deadline);
  // The server-side statement timeout (ms) to send with the next statement,
  // or none: see the class comment.
  std::optional<int> server_bound() const;
  // For the statement about to be sent: while the handle is held, the
  // leaving of the thread's caller cancels it (on a PEC). Throws the
  // cancel's DbError when the caller has already left.
  std::shared_ptr<void> follow_caller();
  // A statement of this connection was cancelled because its caller left.
  bool left_by_caller() const;
  // Asks a server that can watch its clients to do so (a setting DISCARD
  // ALL takes back, hence also sent after it).
  void ask_client_checks();
  // The deadline of one statement's answer (`single`: a text of one statement).
  WaitClock::time_point statement_deadline(bool single) const;
  // What a statement that ran (`ok`) tells of the session's timeout.
  void note_statement(std::string_view sql, const Params& params, std::optional<int> bound, bool ok);
  void forget_statement_timeout();
  void bound_on_server();
  pg_conn* conn_ = nullptr;
  Origin origin_ = Origin::own;
  bool in_tx_ = false;
  bool numeric_text_ = false;
  bool autocommit_ = false;
  bool genuine_ = false;  // opened by connect(), not by a replacement factory
  bool unlimited_lock_wait_ = false;  // lock_timeout is 0 on the server session
  // The failure that dropped the connection (its deadline passed), which a
  // later statement on it meets again: the same outage, not a close of ours.
  std::optional<DbError> dropped_by_;
  std::uint64_t round_trips_ = 0;
  std::uint64_t exchanges_ = 0;
  // The statement timeout known of the session (ms, 0 none; none unknown),
  // the one it was opened with, one set in the open transaction that its
  // commit makes the session's, and the open transaction's own one with
  // whether this connection shortened it under a deadline.
  std::optional<int> session_timeout_;
  std::optional<int> opened_timeout_;
  std::optional<int> pending_session_timeout_;
  std::optional<int> local_timeout_;
  bool local_unknown_ = false;
  bool local_shortened_ = false;
  bool local_ours_ = false;  // set here under a bound
  std::optional<int> local_intended_;  // the transaction's own timeout its caller set
  // The keywords connect() opened it with (none: not opened so), for a new
  // session in place of a cut one; what the session holds of its own since
  // it was opened or reset (its settings, carried to a new session, and
  // what none can take again); whether every statement of the open
  // transaction so far was a plain read; and a cut that ended a transaction
  // its caller has not rolled back yet.
  std::optional<Keywords> reopen_;
  detail::SessionState state_;
  bool tx_plain_ = true;
  bool cut_in_tx_ = false;
  bool checks_client_ = false;  // the session was asked to watch its client
  // The statement under way commits what it did once the server ran it.
  bool commit_at_stake_ = false;
  // A PEC connection's keywords, for a look at its session; who is told of a
  // silence a look finds.
  std::optional<Keywords> look_with_;
  std::function<void(const DbError&)> silent_found_;
  std::shared_ptr<pg_cancel> canceller_;
  std::shared_ptr<std::atomic<bool>> caller_left_;
};

// How often a server that can (PostgreSQL 14 and later) looks whether the
// client of a running statement is still connected; a statement whose
// client is gone ends then.
inline constexpr std::chrono::milliseconds CLIENT_CHECK_INTERVAL{2000};

// What the server-side statement timeout a connection sends under a
// deadline leaves before it: the server ends the statement at least this
// long before the client would give up on it.
inline constexpr std::chrono::milliseconds SERVER_MARGIN{2000};

// The longest wait for the server to take a cancel request of a statement
// (Connection's own; the caller then closes the connection instead).
inline constexpr std::chrono::milliseconds CANCEL_WAIT{2000};

// Opens an unpooled connection owned by the caller: the configuration's
// keywords (config::database_kwargs) with `extras` replacing any of the
// same name. Own-database connections carry the lock timeout setting
// (lock_timeout_ms(); 0 when opened inside a SchemaMigrationScope) ahead of
// any `options` the caller gives, and client_encoding UTF8 unless given.
// "row_factory"/"cursor_factory" are refused (std::invalid_argument): the
// row shape is fixed.
std::unique_ptr<Connection> connect(const Keywords& extras = {});

// The mark of this process's own sessions: while it is set (a positive
// number), every connection to the own database the process opens carries
// it at the end of its application name (PROCESS_MARK, then the number,
// the name before it cut to fit the server's 63 bytes), where any other
// session reads it in pg_stat_activity. 0 takes it away from the connections
// opened after.
inline constexpr const char* PROCESS_MARK = ":carga=";
void set_process_mark(long long mark);

// The longest wait for one answer of a database (a statement's result, a
// streamed row, a chunk of a copy) where the thread's bound (WaitBound)
// gives no earlier deadline: QUORVEL_V2_DB_WAIT_S seconds, default 3600,
// 1 to 86400. Past it the connection is dropped as one that broke.
std::chrono::seconds statement_wait();

// The connect timeout of an open whose keywords (and PGCONNECT_TIMEOUT)
// give none: 10 s for each server tried, within the thread's deadline.
std::chrono::seconds default_connect_timeout();
// A connect_timeout value as libpq applies it: none for 0 or an unreadable
// value, at least 2 s otherwise.
std::optional<std::chrono::seconds> connect_timeout_of(const char* text);

// Lock timeout of own-database connections in milliseconds:
// QUORVEL_V2_DB_LOCK_TIMEOUT_MS, default 300000; 0 means none.
long lock_timeout_ms();

// Test hook: the observer sees every statement text sent by any connection,
// BEGIN/COMMIT/ROLLBACK and savepoints included. An empty function removes it.
using StatementObserver = std::function<void(const Connection&, std::string_view)>;
void set_statement_observer(StatementObserver observer);

namespace detail {

// How the pool (db/pool.cpp) opens its own connections and tells them from
// those of a replacement factory.
struct ConnectionAccess {
  static void mark_genuine(Connection& c) { c.genuine_ = true; }
  static void mark_unlimited_lock_wait(Connection& c) { c.unlimited_lock_wait_ = true; }
  static bool genuine(const Connection& c) { return c.genuine_; }
  static void remember_opening(Connection& c, const Keywords& extras) { c.reopen_ = extras; }
};

// connect() with the migration flag given: `migration` drops the lock timeout.
std::unique_ptr<Connection> open_own(const Keywords& extras, bool migration);

}  // namespace detail

}  // namespace quorvel::db
