// The error of the own-database layer: the server's primary message and the
// SQLSTATE it came with, and named tests for the states the system acts on.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::db {

// A database error: SQLSTATE and the server's primary message.
class DbError : public std::runtime_error {
public:
  DbError(std::string message, std::string sqlstate)
      : std::runtime_error(std::move(message)), sqlstate_(std::move(sqlstate)) {}
  // The five-character code of PG_DIAG_SQLSTATE; "" when not from the server.
  const std::string& sqlstate() const { return sqlstate_; }

  bool is_lock_timeout() const;             // 55P03 lock_not_available
  bool is_undefined_table() const;          // 42P01
  bool is_duplicate_table() const;          // 42P07
  bool is_duplicate_object() const;         // 42710
  bool is_serialization_failure() const;    // 40001
  bool is_deadlock() const;                 // 40P01
  bool is_in_failed_transaction() const;    // 25P02 in_failed_sql_transaction
  bool is_query_canceled() const;           // 57014 (also a statement timeout)
  bool is_connection_failure() const;       // class 08
  // The server cannot be used now: a connection failure, or the server
  // shutting down or starting up (57P01, 57P02, 57P03).
  bool is_server_unavailable() const;
  // The older name of is_undefined_table(), kept for its callers.
  bool undefined_table() const { return is_undefined_table(); }

  // Whether the SQLSTATE is `code`, or lies in the class `code` names when
  // it has two characters ("08").
  bool has_sqlstate(std::string_view code) const;

private:
  std::string sqlstate_;
};

}  // namespace quorvel::db
