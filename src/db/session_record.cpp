// The record a connection keeps of its session: the statement timeout in
// force as far as it knows it, and what the session holds of its own.
#include "db/session_record.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>
#include <string>
#include <system_error>

#include "db/connection.hpp"

namespace quorvel::db {

using detail::first_word;
using detail::kSettingTextMax;
using detail::one_statement;

namespace {

// A statement of the caller's own that changes the statement timeout: a SET
// or RESET of it, or a set_config naming it (a read of the setting changes
// nothing).
bool names_statement_timeout(std::string_view sql) {
  if (sql.size() > kSettingTextMax) return false;
  if (sql.find("statement_timeout") == std::string_view::npos &&
      sql.find("STATEMENT_TIMEOUT") == std::string_view::npos)
    return false;
  const std::string word = first_word(sql);
  return word == "SET" || word == "RESET" || word == "DO" || sql.find("set_config") != std::string_view::npos ||
         sql.find("SET_CONFIG") != std::string_view::npos || !one_statement(sql);
}

// A statement that takes every setting back to the session's start.
bool resets_settings(std::string_view sql) {
  const std::string_view head = sql.substr(0, 64);
  return head.find("DISCARD ALL") != std::string_view::npos || head.find("RESET ALL") != std::string_view::npos;
}

// A change of the statement timeout of a usual form: SET [SESSION | LOCAL]
// statement_timeout = N [unit], RESET statement_timeout (no value: the
// opening one), or set_config('statement_timeout', N, local).
struct TimeoutChange {
  Connection::TimeoutScope scope;
  std::optional<int> ms;
};

std::optional<TimeoutChange> timeout_change(std::string_view sql_view, const Params& params) {
  static const std::regex set(
      R"(^\s*SET\s+(SESSION\s+|LOCAL\s+)?statement_timeout\s*(?:=|TO)\s*'?\s*([0-9]+)\s*(ms|s|min)?\s*'?\s*;?\s*$)",
      std::regex::icase);
  static const std::regex reset(R"(^\s*RESET\s+statement_timeout\s*;?\s*$)", std::regex::icase);
  static const std::regex config(
      R"(^\s*SELECT\s+set_config\s*\(\s*'statement_timeout'\s*,\s*(?:'([0-9]+)'|\$1)\s*,\s*(true|false)\s*\)\s*;?\s*$)",
      std::regex::icase);
  const std::string sql(sql_view);
  std::smatch m;
  const auto number = [](const std::string& digits, const std::string& unit) -> std::optional<int> {
    long long n = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    std::string u = unit;
    for (auto& ch : u) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const long long scale = u.empty() || u == "ms" ? 1 : u == "min" ? 60000 : 1000;
    return static_cast<int>(std::min<long long>(n * scale, 2147483647LL));
  };
  if (std::regex_match(sql, m, set)) {
    const auto ms = number(m[2].str(), m[3].str());
    if (!ms) return std::nullopt;
    const bool local = m[1].matched && std::toupper(static_cast<unsigned char>(m[1].str()[0])) == 'L';
    return TimeoutChange{local ? Connection::TimeoutScope::transaction : Connection::TimeoutScope::session, ms};
  }
  if (std::regex_match(sql, m, reset)) return TimeoutChange{Connection::TimeoutScope::session, std::nullopt};
  if (std::regex_match(sql, m, config)) {
    std::optional<int> ms;
    if (m[1].matched) ms = number(m[1].str(), "");
    else if (params.size() == 1 && params[0].text()) ms = number(*params[0].text(), "");
    if (!ms) return std::nullopt;
    const bool local = std::tolower(static_cast<unsigned char>(m[2].str()[0])) == 't';
    return TimeoutChange{local ? Connection::TimeoutScope::transaction : Connection::TimeoutScope::session, ms};
  }
  return std::nullopt;
}


std::vector<std::optional<std::string>> texts_of(const Params& params) {
  std::vector<std::optional<std::string>> out;
  out.reserve(params.size());
  for (const auto& p : params) out.push_back(p.text());
  return out;
}

// The answer of a statement when it is one row of one boolean column.
std::optional<bool> lone_boolean(const pg_result* r) {
  auto* res = const_cast<PGresult*>(r);
  if (!res || PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1 || PQnfields(res) != 1 ||
      PQftype(res, 0) != 16 /* bool */ || PQgetisnull(res, 0, 0))
    return std::nullopt;
  return PQgetvalue(res, 0, 0)[0] == 't';
}

}  // namespace

std::optional<int> Connection::known_statement_timeout() const {
  if (!in_tx_) return session_timeout_;
  if (local_unknown_) return std::nullopt;
  if (local_timeout_) return local_timeout_;
  return pending_session_timeout_ ? pending_session_timeout_ : session_timeout_;
}

void Connection::forget_statement_timeout() {
  session_timeout_.reset();
  pending_session_timeout_.reset();
  local_timeout_.reset();
  local_unknown_ = in_tx_;
  local_shortened_ = false;
  local_ours_ = false;
  local_intended_.reset();
}

void Connection::set_statement_timeout(int ms, TimeoutScope scope) {
  ms = std::max(0, ms);
  const bool local = scope == TimeoutScope::transaction;
  exec(std::string(local ? "SET LOCAL" : "SET") + " statement_timeout = " + std::to_string(ms));
  statement_timeout_was_set(ms, scope);
}

void Connection::statement_timeout_was_set(int ms, TimeoutScope scope) {
  ms = std::max(0, ms);
  if (scope == TimeoutScope::transaction) {
    if (!in_tx_) return;  // autocommit: it lasted its own statement
    local_timeout_ = ms;
    local_unknown_ = false;
    local_shortened_ = false;
    local_ours_ = false;
    local_intended_ = ms;
  } else if (in_tx_) {
    // In force at once, the transaction's own one replaced; the session's once it commits.
    pending_session_timeout_ = ms;
    local_timeout_.reset();
    local_unknown_ = false;
    local_shortened_ = false;
    local_ours_ = false;
    local_intended_.reset();
  } else {
    session_timeout_ = ms;
  }
}


void Connection::note_statement(std::string_view sql, const Params& params, std::optional<int> bound, bool ok) {
  if (resets_settings(sql)) {
    session_timeout_ = opened_timeout_;
    pending_session_timeout_.reset();
  }
  if (names_statement_timeout(sql)) {
    // A setting of the usual forms is read; any other makes it unknown.
    const auto change = ok ? timeout_change(sql, params) : std::nullopt;
    if (!change) {
      if (ok || in_tx_) forget_statement_timeout();
      return;
    }
    if (change->ms) statement_timeout_was_set(*change->ms, change->scope);
    else if (in_tx_) forget_statement_timeout();  // RESET inside a transaction
    else session_timeout_ = opened_timeout_;
    return;
  }
  if (bound && ok && in_tx_) {
    local_timeout_ = *bound;
    local_unknown_ = false;
    local_ours_ = true;
    local_shortened_ = !local_intended_ || *bound < *local_intended_;
  }
}


void Connection::note_plainness(bool plain, bool began) {
  if (began) tx_plain_ = true;
  if (!plain) tx_plain_ = false;
}

void Connection::note_session(std::string_view sql, const Params& params, const pg_result* answer) {
  state_.ran(sql, [&params] { return texts_of(params); }, in_tx_, lone_boolean(answer));
}


}  // namespace quorvel::db
