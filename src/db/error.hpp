// The error of the database layer: the server's primary message, the SQLSTATE
// it came with and the kind of database it came from (the system's own or a
// client's PEC), and named tests for the states the system acts on.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::db {

// The database a connection reaches: the system's own, or a client's e-SUS
// APS PEC (opened by the PEC layer).
enum class Origin { own, pec };

// A database error: SQLSTATE and the server's primary message.
class DbError : public std::runtime_error {
public:
  DbError(std::string message, std::string sqlstate, Origin origin = Origin::own, bool login_refused = false,
          bool unanswered = false, bool reached = false, bool cut = false)
      : std::runtime_error(std::move(message)), sqlstate_(std::move(sqlstate)), origin_(origin),
        login_refused_(login_refused), unanswered_(unanswered), reached_(reached), cut_(cut) {}
  // The five-character code of PG_DIAG_SQLSTATE; "" when not from the server.
  const std::string& sqlstate() const { return sqlstate_; }
  Origin origin() const { return origin_; }
  bool from_pec() const { return origin_ == Origin::pec; }
  // A connection the server refused to open for its login: the server's
  // error at connect was of class 28 (a wrong password, a login it does not
  // take), or it asked for a password and none was given. A server shutting
  // down, starting up or ending the session at connect refuses no login.
  // Such an error carries 08001 like any other failure to connect.
  bool login_refused() const { return login_refused_; }
  // The server did not answer by the waiting thread's deadline (an open, or
  // a statement whose connection was then dropped). Such an error carries
  // 08001 at an open and 08006 under a statement: the database out of
  // reach, not a session its server ended.
  bool unanswered() const { return unanswered_; }
  // An open left unanswered after the server had taken the connection (its
  // TCP connection accepted, the startup sent): a server that answers
  // nothing, not an address out of reach.
  bool reached() const { return reached_; }
  // A connection that stopped carrying anything under a statement while its
  // server went on answering new ones (a relay or a firewall that dropped
  // it): the session was given up and its server told to end it. Carries
  // 08006; the server is not out of reach (is_server_unavailable is false),
  // the session ended (is_session_ended).
  bool cut() const { return cut_; }
  // A cut session that held what no new session takes again by itself (a
  // session advisory lock, LISTEN, a prepared statement, a temporary table):
  // gone with it, so the connection serves no more (see Connection).
  bool session_state_lost() const { return state_lost_; }
  DbError& mark_session_state_lost() {
    state_lost_ = true;
    return *this;
  }
  // A change whose commit cannot be known: its session was lost after it was
  // sent (a COMMIT, or a change in autocommit) and before its answer came, so
  // it may have been made. Never to be told as failed, nor sent again blindly.
  bool commit_unknown() const { return commit_unknown_; }
  DbError& mark_commit_unknown() {
    commit_unknown_ = true;
    return *this;
  }

  // The SQLSTATE the server sent as it refused to open the session ("" when
  // it sent none); the error itself carries 08001 as every failed open does.
  DbError& mark_refused_open_with(std::string code) {
    open_code_ = std::move(code);
    return *this;
  }
  // The server refused a new session because every place is taken (53300:
  // max_connections reached, the places left kept for others, or the
  // database's or role's CONNECTION LIMIT).
  bool is_too_many_connections() const;

  bool is_lock_timeout() const;             // 55P03 lock_not_available
  bool is_undefined_table() const;          // 42P01
  bool is_duplicate_table() const;          // 42P07
  bool is_duplicate_object() const;         // 42710
  bool is_serialization_failure() const;    // 40001
  bool is_deadlock() const;                 // 40P01
  bool is_in_failed_transaction() const;    // 25P02 in_failed_sql_transaction
  bool is_query_canceled() const;           // 57014 (also a statement timeout)
  bool is_undefined_column() const;         // 42703
  bool is_connection_failure() const;       // class 08
  // The server refused the login: class 28 (28P01 wrong password, 28000)
  // or a refused connection (login_refused()).
  bool is_authentication_failure() const;
  // The server cannot be used now: a connection failure (but a cut one,
  // whose server answers), or the server shutting down or starting up
  // (57P01, 57P02, 57P03).
  bool is_server_unavailable() const;
  // The server ended the session under a statement: its backend terminated
  // (57P01, also the state of a server shutting down), an idle-session or
  // idle-in-transaction timeout (57P05, 25P03), or the connection lost
  // (08006, 08003). Whether the server itself goes on is not told here.
  // Not a wait that ran out (unanswered()).
  bool is_session_ended() const;
  // The session ended by a timeout of the server's own (57P05, 25P03): the
  // server itself goes on.
  bool is_session_timed_out() const;
  // The server answers but has no database of the name asked for (3D000; at
  // connect, where libpq gives no SQLSTATE, the server's message says so):
  // a fault of the configuration, which no wait mends.
  bool is_missing_database() const;
  // The older name of is_undefined_table(), kept for its callers.
  bool undefined_table() const { return is_undefined_table(); }

  // Whether the SQLSTATE is `code`, or lies in the class `code` names when
  // it has two characters ("08").
  bool has_sqlstate(std::string_view code) const;

private:
  std::string sqlstate_;
  Origin origin_;
  bool login_refused_;
  bool unanswered_;
  bool reached_;
  bool cut_;
  bool state_lost_ = false;
  bool commit_unknown_ = false;
  std::string open_code_;
};

}  // namespace quorvel::db
