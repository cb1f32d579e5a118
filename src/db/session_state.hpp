// What a session of the own database holds of its own, read from the
// statements its caller ran on it: what a new session put in its place
// would lack.
//
// Two kinds. The settings of the session (SET or SET SESSION, RESET, a lone
// `SELECT set_config(name, value, false)`), which a new session takes again
// when they are sent to it in the same order: the connection carries them.
// And what no new session can take again by itself: a session advisory lock
// (the server may have given it to another session meanwhile), LISTEN (the
// notifications sent meanwhile are lost), a prepared statement, a temporary
// table, a cursor kept past its transaction (WITH HOLD), and a setting of
// another form (set_config inside a larger text, a DO block): these are
// held, and a session cut under them is never replaced behind its owner's
// back.
//
// Read from the text alone: a function of the caller's that takes a lock or
// sets a setting inside it is not seen. A statement that lets go of the
// state (pg_advisory_unlock_all, UNLISTEN *, DEALLOCATE ALL, DISCARD TEMP,
// CLOSE ALL, RESET ALL, DISCARD ALL) takes it back; a lock counts as long as
// more locks were taken than let go (a try that the server refused, when
// its answer is a lone false, takes none).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::db::detail {

// A setting the connection carries to a new session: `sql` sent with
// `params` (as text); an empty `sql` takes the setting `key` back to the
// session's start, a `key` of "*" every one.
struct CarriedSetting {
  std::string key;
  std::string sql;
  std::vector<std::optional<std::string>> params;
};

class SessionState {
public:
  // The parameters of a statement as text, asked for only when the
  // statement is a setting the connection carries (none when empty).
  using ParamTexts = std::function<std::vector<std::optional<std::string>>()>;
  // A statement that ran on the session; `in_transaction`: a transaction is
  // open after it (its settings hold once it commits); `lone_boolean`: its
  // answer, when that is one row of one boolean column.
  void ran(std::string_view sql, const ParamTexts& params, bool in_transaction,
           std::optional<bool> lone_boolean = std::nullopt);
  // The open transaction committed: its settings are the session's.
  void committed();
  // The open transaction ended otherwise (rolled back, or its session gone).
  void transaction_ended();
  // DISCARD ALL: the session as it was opened.
  void discarded();

  // The session holds something a new one cannot take again by itself.
  bool holds_own() const { return locks_ > 0 || held_ != 0; }
  // What it holds so, in words ("um bloqueio consultivo (advisory lock)", ...).
  std::string held_text() const;
  // The settings to send to a new session in place of this one, in order.
  const std::vector<CarriedSetting>& settings() const { return settings_; }

private:
  void apply(const CarriedSetting& change);
  unsigned held_ = 0;
  int locks_ = 0;
  std::vector<CarriedSetting> settings_;
  std::vector<CarriedSetting> pending_;
};

// The first word of a statement, in capitals (at most 8 letters).
std::string first_word(std::string_view sql);
// Whether `word` (in capitals) stands in `sql` as a word of its own, in any case.
bool names_word(std::string_view sql, std::string_view word);

}  // namespace quorvel::db::detail
