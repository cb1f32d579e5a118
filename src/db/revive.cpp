// A connection's new session in place of one cut on the way: what the cut
// one had of its settings carried to it, never what no new one takes again.
#include <functional>
#include <string>

#include "db/connection.hpp"

namespace quorvel::db {

namespace {

Params params_of(const std::vector<std::optional<std::string>>& texts) {
  Params out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(t ? Param(*t) : Param());
  return out;
}

}  // namespace

void Connection::revive() {
  if (conn_ || !reopen_ || !dropped_by_ || !dropped_by_->cut() || cut_in_tx_) return;
  // What the cut session held goes with it: its owner was told by the cut
  // and is told again by every statement (ensure_open), never served by a
  // new session that lacks it.
  if (state_.holds_own()) return;
  replace_session();
}

void Connection::replace_session() {
  auto fresh = detail::open_own(*reopen_, unlimited_lock_wait_);
  close();
  std::swap(conn_, fresh->conn_);
  in_tx_ = true;
  track_transaction();  // the settings of the transaction the cut ended go with it
  genuine_ = fresh->genuine_;
  unlimited_lock_wait_ = fresh->unlimited_lock_wait_;
  dropped_by_.reset();
  cut_in_tx_ = false;
  opened_timeout_ = fresh->opened_timeout_;
  session_timeout_ = fresh->session_timeout_;
  checks_client_ = fresh->checks_client_;
  canceller_.reset();  // the cut session's; a new one is taken from this session when asked
  tx_plain_ = true;
  state_.transaction_ended();
  carry_settings();
}

void Connection::in_autocommit(const std::function<void()>& work) {
  const bool was = autocommit_;
  autocommit_ = true;
  struct Restore {
    Connection& c;
    bool was;
    ~Restore() { c.autocommit_ = was; }
  } restore{*this, was};
  work();
}

void Connection::carry_settings() {
  // Sent on their own, as the cut session had them once committed.
  const auto settings = state_.settings();
  for (const auto& s : settings) {
    try {
      in_autocommit([&] { run_once(s.sql, params_of(s.params)); });
    } catch (const DbError& e) {
      // A new session that lacks one of them is none to serve on.
      close();
      dropped_by_ = DbError(std::string("a conexao com o banco de dados foi cortada e a nova sessao nao aceitou de "
                                        "novo uma configuracao da anterior: ") +
                                e.what(),
                            "08006", origin_, false, false, false, true);
      dropped_by_->mark_session_state_lost();
      throw *dropped_by_;
    }
  }
}

}  // namespace quorvel::db
