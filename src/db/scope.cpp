// The request connection scope (one pooled connection per unit of work,
// carried onto worker threads), cursor blocks with numbered savepoints, and
// the cursor itself.
#include "db/scope.hpp"

#include <cxxabi.h>
#include <libpq-fe.h>

#include <spdlog/spdlog.h>

#include "db/pool.hpp"
#include "db/result_set.hpp"
#include "db/schema_gate.hpp"
#include "platform/task_context.hpp"

namespace quorvel::db {

using detail::affected_of;
using detail::ResultSet;

// ---------------------------------------------------------------------------
// Request connection scope
// ---------------------------------------------------------------------------

namespace {

// What the blocks of one scope share: the connection, the number of blocks now open on it, and a
// savepoint serial that only grows.
struct RequestConnectionState {
  std::unique_ptr<Connection> connection;
  int depth = 0;
  long savepoint_serial = 0;
};

thread_local std::shared_ptr<RequestConnectionState> t_request_connection;
thread_local int t_own_borrows = 0;  // own-connection blocks open on this thread

struct CarrierRegistration {
  CarrierRegistration() {
    task_context::register_carrier(
        {"quorvel_request_db_connection", [] { return std::static_pointer_cast<void>(t_request_connection); },
         [](std::shared_ptr<void> v) {
           auto previous = std::static_pointer_cast<void>(t_request_connection);
           t_request_connection = std::static_pointer_cast<RequestConnectionState>(v);
           return previous;
         }});
  }
} g_carrier;

}  // namespace

RequestConnectionScope::RequestConnectionScope(bool independent) {
  // The scope stays inactive here, so its destructor leaves the outer scope's state and connection
  // alone.
  if (t_request_connection && !independent) return;
  auto state = std::make_shared<RequestConnectionState>();
  previous_ = std::static_pointer_cast<void>(t_request_connection);
  t_request_connection = state;
  state_ = state;
  active_ = true;
}

RequestConnectionScope::~RequestConnectionScope() {
  if (!active_) return;
  auto state = std::static_pointer_cast<RequestConnectionState>(state_);
  // The connection is empty when no block ran in the scope, as the first block is what borrows it.
  if (state->connection) pool().devolver(std::move(state->connection));
  t_request_connection = std::static_pointer_cast<RequestConnectionState>(previous_);
}

void cursor(bool commit, const std::function<void(Cursor&)>& block) {
  // This copy keeps the state alive until the block ends; final_steps holds only a raw pointer to
  // it.
  std::shared_ptr<RequestConnectionState> scoped = t_request_connection;
  const bool own_connection = !scoped;
  std::unique_ptr<Connection> own;
  Connection* conn;
  if (own_connection) {
#ifndef NDEBUG
    if (t_own_borrows > 0) {
      spdlog::warn(
          "db: a thread ja segura uma conexao do pool fora de um escopo de requisicao; o bloco aninhado usa "
          "outra conexao e outra transacao");
    }
#endif
    own = pool().emprestar();
    conn = own.get();
  } else {
    if (!scoped->connection) scoped->connection = pool().emprestar();
    conn = scoped->connection.get();
  }
  // The first block of a scope sees depth 0 and owns the transaction. A block opened inside it
  // sees depth 1 and becomes quorvel_sp_1; a later sibling gets quorvel_sp_2, as the serial does
  // not go back with the depth.
  const bool nested = !own_connection && scoped->depth > 0;
  std::string savepoint;
  if (!own_connection) {
    ++scoped->depth;
    if (nested) savepoint = "quorvel_sp_" + std::to_string(++scoped->savepoint_serial);
  } else {
    ++t_own_borrows;
  }

  // Undoes the depth or borrow count on every way out, and returns an own connection to the pool.
  // The counts rise only after the borrow succeeded, so a failed borrow leaves nothing to undo.
  struct Final {
    RequestConnectionState* scoped;
    std::unique_ptr<Connection>& own;
    ~Final() {
      if (scoped) --scoped->depth;
      else {
        --t_own_borrows;
        pool().devolver(std::move(own));
      }
    }
  } final_steps{scoped.get(), own};

  try {
    // Schema changes wait for their locks: an installer beside a long load
    // waits instead of failing half-way.
    conn->follow_migration_lock_wait(schema_changes_allowed());
    Cursor cur(*conn);
    if (!savepoint.empty()) conn->exec("SAVEPOINT " + savepoint);
    block(cur);
    if (!savepoint.empty()) conn->exec("RELEASE SAVEPOINT " + savepoint);
    // A nested block ignores `commit`: its released changes last only if the outermost block
    // commits.
    if (!nested) {
      if (commit) conn->commit();
      else if (!own_connection) conn->rollback();
    }
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation: no recovery, only the final steps
  } catch (...) {
    try {
      // Undoes the nested block alone and makes the transaction usable again, so an enclosing
      // block that catches the error can go on.
      if (!savepoint.empty()) conn->exec("ROLLBACK TO SAVEPOINT " + savepoint);
      else conn->rollback();
    } catch (...) {
      // The block's own error is the one to raise; a failing rollback adds nothing to it.
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Cursor
// ---------------------------------------------------------------------------

Cursor& Cursor::execute(std::string_view sql, const Params& params) {
  // Cleared before the run, so that after a failed statement a fetch throws instead of serving the
  // previous statement's rows.
  set_.reset();
  last_ = Result{};
  next_ = total_ = 0;
  auto set = std::make_shared<ResultSet>(conn_.run(sql, params));
  PGresult* p = set->res.get();
  last_.has_rows = PQresultStatus(p) == PGRES_TUPLES_OK;
  last_.affected = affected_of(p);
  last_.columns = set->names;
  total_ = last_.has_rows ? static_cast<size_t>(set->ntuples) : 0;
  set_ = std::move(set);
  return *this;
}

std::optional<Row> Cursor::fetchone() {
  // A statement that returns no row set, such as a plain UPDATE, throws here, while a SELECT that
  // found nothing gives an empty optional.
  if (!last_.has_rows || !set_) throw DbError("no results to fetch", "");
  if (next_ >= total_) return std::nullopt;
  return static_cast<ResultSet*>(set_.get())->row(static_cast<int>(next_++));
}

Rows Cursor::fetchall() {
  if (!last_.has_rows || !set_) throw DbError("no results to fetch", "");
  auto* set = static_cast<ResultSet*>(set_.get());
  Rows out;
  // Both fetches advance next_: after one fetchone on three rows, this reserves and returns the
  // other two, and a second call returns none.
  out.reserve(total_ - next_);
  for (; next_ < total_; ++next_) out.push_back(set->row(static_cast<int>(next_)));
  return out;
}

}  // namespace quorvel::db
