/*
 * Runs statements on a PEC connection through two kinds of cursor and reports the session's state.
 * The plain cursor keeps the whole result in memory and hands out rows from `next_`; the named one
 * leaves the rows on the server and fetches them by cursor name. Both note the round trips before
 * sending, and when a statement fails they ask `substituta_` for another connection, send the
 * statement once more there and stay on it.
 */
#include "pec/session.hpp"

#include <libpq-fe.h>

#include <cstring>
#include <stdexcept>

namespace quorvel::pec {

namespace {

EstadoTransacao estado_de(pg_conn* c) {
  if (!c) return EstadoTransacao::desconhecido;
  switch (PQtransactionStatus(c)) {
    case PQTRANS_IDLE: return EstadoTransacao::ocioso;
    case PQTRANS_ACTIVE: return EstadoTransacao::ativo;
    case PQTRANS_INTRANS: return EstadoTransacao::em_transacao;
    case PQTRANS_INERROR: return EstadoTransacao::com_erro;
    default: return EstadoTransacao::desconhecido;
  }
}

}  // namespace

// ================================================================ cursors

void Cursor::limit_statement_time() {
  // Only a statement about to open a transaction qualifies; in autocommit, or with a transaction
  // already open, no limit is set. The limit has transaction scope, so the next transaction needs
  // it again.
  if (esus_timeout_ms && *esus_timeout_ms != 0 && !conn_->autocommit() && !conn_->in_transaction() &&
      estado_de(conn_->native()) == EstadoTransacao::ocioso) {
    conn_->set_statement_timeout(*esus_timeout_ms, db::Connection::TimeoutScope::transaction);
  }
}

template <class Envio>
auto Cursor::com_substituta(std::string_view sql, Envio&& envio) {
  // Read before the time limit is set, so that what this sends is not taken for an earlier
  // statement of the loan.
  const std::uint64_t antes = conn_->round_trips();
  try {
    limit_statement_time();
    return envio();
  } catch (const db::DbError& e) {
    db::Connection* outra = substituta_ ? substituta_->outra_sessao(e, antes, sql) : nullptr;
    if (!outra) throw;
    conn_ = outra;
  }
  // This cursor has not yet set the limit on the replacement session. The second run is outside
  // the try, so its failure goes to the caller.
  limit_statement_time();
  return envio();
}

Cursor& Cursor::execute(std::string_view query, const db::Params& vars) {
  last_ = db::Result{};
  next_ = 0;
  last_ = com_substituta(query, [&] { return conn_->exec(query, vars); });
  return *this;
}

db::TextRows Cursor::execute_text(std::string_view query, const db::Params& vars) {
  last_ = db::Result{};
  next_ = 0;
  return com_substituta(query, [&] { return conn_->exec_text(query, vars); });
}

std::optional<db::Row> Cursor::fetchone() {
  if (next_ >= last_.rows.size()) return std::nullopt;
  return std::move(last_.rows[next_++]);
}

db::Rows Cursor::fetchall() {
  db::Rows out;
  // With nothing fetched yet the whole vector is moved, else only the rest: of 5 rows with 2
  // already fetched, 3 are returned. Either way a later fetch finds no rows.
  if (next_ == 0) {
    out = std::move(last_.rows);
    last_.rows.clear();
  } else {
    for (; next_ < last_.rows.size(); ++next_) out.push_back(std::move(last_.rows[next_]));
    last_.rows.clear();
  }
  next_ = 0;
  return out;
}

db::Rows Cursor::fetchmany(std::size_t n) {
  db::Rows out;
  for (; next_ < last_.rows.size() && out.size() < n; ++next_) out.push_back(std::move(last_.rows[next_]));
  return out;
}

CursorNomeado::CursorNomeado(db::Connection& c, std::string nome, Substituta* substituta)
    : conn_(&c), substituta_(substituta), nome_(std::move(nome)) {
  if (nome_.empty()) throw std::invalid_argument("Nome de cursor vazio.");
}

CursorNomeado::CursorNomeado(CursorNomeado&& o) noexcept
    : itersize(o.itersize), conn_(o.conn_), substituta_(o.substituta_), nome_(std::move(o.nome_)), aberto_(o.aberto_) {
  // The moved-from object must not send CLOSE for a cursor that now belongs to this one.
  o.aberto_ = false;
}

CursorNomeado::~CursorNomeado() {
  try {
    close();
  } catch (...) {
    // A destructor may not throw; the server drops the cursor when its transaction ends.
  }
}

void CursorNomeado::execute(std::string_view query, const db::Params& vars) {
  std::string sql = "DECLARE " + db::quote_ident(nome_) + " NO SCROLL CURSOR FOR ";
  sql.append(query);
  const std::uint64_t antes = conn_->round_trips();
  try {
    conn_->exec(sql, vars);
  } catch (const db::DbError& e) {
    db::Connection* outra = substituta_ ? substituta_->outra_sessao(e, antes, sql) : nullptr;
    if (!outra) throw;
    conn_ = outra;
    conn_->exec(sql, vars);
  }
  // Set only once DECLARE has succeeded, so close() sends nothing for a failed first DECLARE.
  aberto_ = true;
}

db::Rows CursorNomeado::fetchmany(std::size_t n) {
  if (!aberto_) throw std::logic_error("Cursor e-SUS não está aberto.");
  db::Result r = conn_->exec("FETCH FORWARD " + std::to_string(n) + " FROM " + db::quote_ident(nome_));
  numeric_columns_ = std::move(r.numeric_columns);
  return std::move(r.rows);
}

std::optional<db::Row> CursorNomeado::fetchone() {
  auto rows = fetchmany(1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

db::Rows CursorNomeado::fetchall() {
  if (!aberto_) throw std::logic_error("Cursor e-SUS não está aberto.");
  return conn_->exec("FETCH ALL FROM " + db::quote_ident(nome_)).rows;
}

void CursorNomeado::close() {
  if (!aberto_) return;
  // Cleared before CLOSE is sent, so that a failing CLOSE is not tried again by the destructor.
  aberto_ = false;
  // A failed transaction discards its cursors with the rollback.
  if (conn_->closed() || estado_de(conn_->native()) != EstadoTransacao::em_transacao) return;
  conn_->exec("CLOSE " + db::quote_ident(nome_));
}

// ================================================================ sessions

ConexaoPec::ConexaoPec(std::unique_ptr<db::Connection> c, bool readonly) : c_(std::move(c)), readonly_(readonly) {}

ConexaoPec::~ConexaoPec() = default;

bool ConexaoPec::readonly() const {
  if (c_->closed()) return readonly_;
  // The value reported by the server is preferred to the constructor's flag; PQparameterStatus
  // gives null for a parameter it does not know, and then the flag answers.
  if (const char* v = PQparameterStatus(c_->native(), "default_transaction_read_only")) {
    return std::strcmp(v, "on") == 0;
  }
  return readonly_;
}

EstadoTransacao ConexaoPec::estado_transacao() const { return estado_de(c_->native()); }

std::string ConexaoPec::host() const {
  const char* v = c_->closed() ? nullptr : PQhost(c_->native());
  return v ? v : "";
}
std::string ConexaoPec::port() const {
  const char* v = c_->closed() ? nullptr : PQport(c_->native());
  return v ? v : "";
}
std::string ConexaoPec::dbname() const {
  const char* v = c_->closed() ? nullptr : PQdb(c_->native());
  return v ? v : "";
}

void ConexaoPec::close() {
  // The follower is released while the connection still exists, and the place only after the
  // connection is closed.
  seguida_.reset();
  c_->close();
  lugar_.reset();
}

}  // namespace quorvel::pec
