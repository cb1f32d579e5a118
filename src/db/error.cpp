/*
 * Sorts a database error into the states callers act on, mostly by comparing its SQLSTATE through
 * one shared matcher. Flags set when the error was built are tested first where the code alone
 * would mislead, and message text decides only for a missing database.
 */
#include "db/error.hpp"

#include <regex>

namespace quorvel::db {

bool DbError::has_sqlstate(std::string_view code) const {
  // Two characters match as a prefix, so "08" accepts 08001 and 08006; an empty state matches no
  // class.
  if (code.size() == 2) return std::string_view(sqlstate_).starts_with(code);
  return sqlstate_ == code;
}

// The second test catches a refused open, whose own state is 08001.
bool DbError::is_too_many_connections() const { return has_sqlstate("53300") || open_code_ == "53300"; }
bool DbError::is_lock_timeout() const { return has_sqlstate("55P03"); }
bool DbError::is_undefined_table() const { return has_sqlstate("42P01"); }
bool DbError::is_duplicate_table() const { return has_sqlstate("42P07"); }
bool DbError::is_duplicate_object() const { return has_sqlstate("42710"); }
bool DbError::is_serialization_failure() const { return has_sqlstate("40001"); }
bool DbError::is_deadlock() const { return has_sqlstate("40P01"); }
bool DbError::is_in_failed_transaction() const { return has_sqlstate("25P02"); }
bool DbError::is_query_canceled() const { return has_sqlstate("57014"); }
bool DbError::is_undefined_column() const { return has_sqlstate("42703"); }
bool DbError::is_connection_failure() const { return has_sqlstate("08"); }
bool DbError::is_authentication_failure() const { return login_refused_ || has_sqlstate("28"); }
bool DbError::is_server_unavailable() const {
  // Must come first: a cut error carries 08006, which the class 08 test below would accept.
  if (cut_) return false;
  return is_connection_failure() || sqlstate_ == "57P01" || sqlstate_ == "57P02" || sqlstate_ == "57P03";
}

bool DbError::is_session_ended() const {
  // An unanswered statement also carries 08006, so it has to leave before the comparison.
  if (unanswered_) return false;
  return sqlstate_ == "57P01" || sqlstate_ == "08006" || sqlstate_ == "08003" || is_session_timed_out();
}

bool DbError::is_session_timed_out() const { return sqlstate_ == "57P05" || sqlstate_ == "25P03"; }

bool DbError::is_missing_database() const {
  if (has_sqlstate("3D000")) return true;
  if (!has_sqlstate("08001")) return false;
  // The server's refusal of the session as libpq passes it on, in English
  // or in the server's Portuguese.
  static const std::regex refused(R"(FATAL:\s+(database|banco de dados) ".*" (does not exist|não existe))");
  // Searches anywhere in the message; wording in a third language yields false.
  return std::regex_search(what(), refused);
}

}  // namespace quorvel::db
