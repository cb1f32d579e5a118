/*
 * Runs one query inside its own transaction and hands out its rows singly from a queue refilled by
 * batches. Impl holds the state, and its phase moves from criada through entregando to terminada,
 * never back. The first proxima call opens the transaction and cursor through iniciar. Exhaustion,
 * a failure once delivery has begun and early abandonment all finish in limpar, so the session
 * should serve nothing else in between.
 */
#include "pec/export_stream.hpp"

#include <deque>
#include <stdexcept>

#include "common/user_error.hpp"
#include "platform/secret_box.hpp"

namespace quorvel::pec {

namespace {

// Eight random bytes become 16 hex digits, high half first: 0xA7 gives "a7".
std::string novo_nome() {
  static const char* digits = "0123456789abcdef";
  std::string out = "quorvel_export_";
  for (unsigned char b : secret_box::random_bytes(8)) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

struct RowStream::Impl {
  enum class Fase { criada, entregando, terminada };

  // Borrowed, not owned: the session must outlive the stream, whose destructor may still roll back
  // on it.
  pec::Conexao* conn;
  std::string query;
  db::Params params;
  std::size_t batch_size;
  int timeout_ms;

  Fase fase = Fase::criada;
  bool autocommit_salvo = false;
  std::string nome;
  std::optional<pec::CursorNomeado> cur;
  std::deque<db::Row> batch;
  std::vector<std::string> numeric;

  // Step 8: rollback, then autocommit back on when it was on.
  void limpar() {
    // Set before the rollback, so that even if it throws the stream counts as ended and no later
    // call repeats the clean-up.
    fase = Fase::terminada;
    batch.clear();
    conn->rollback();
    if (autocommit_salvo) conn->set_autocommit(true);
  }

  // Clean-up after an error: the cursor (when the transaction still allows
  // it), then the rollback; a failing clean-up replaces the first error.
  [[noreturn]] void falhar() {
    try {
      if (cur) cur->close();
    } catch (...) {
      // The rollback below discards the cursor with its transaction.
    }
    cur.reset();
    limpar();
    // Rethrows the exception being handled by the caller, so falhar may be called only from inside
    // a catch block.
    throw;
  }

  void iniciar() {
    if (!conn->readonly()) {
      fase = Fase::terminada;
      throw common::UserError(MENSAGEM_SOMENTE_LEITURA);
    }
    autocommit_salvo = conn->autocommit();
    // The timeout set below is local to the transaction (third argument true); with autocommit on
    // it would lapse before the cursor's query ran.
    if (autocommit_salvo) conn->set_autocommit(false);
    fase = Fase::entregando;
    try {
      auto control = conn->cursor();
      control.execute("SELECT set_config('statement_timeout', $1, true)", {std::to_string(timeout_ms)});
      control.close();
      nome = novo_nome();
      cur.emplace(conn->cursor(nome));
      cur->itersize = batch_size;
      cur->execute(query, params);
    } catch (...) {
      falhar();
    }
  }

  std::optional<db::Row> proxima() {
    if (fase == Fase::terminada) return std::nullopt;
    if (fase == Fase::criada) iniciar();
    try {
      // With batches of 500, a result of 1200 rows takes fetches of 500, 500 and 200, then an
      // empty one that triggers the clean-up.
      if (batch.empty()) {
        db::Rows rows = cur->fetchmany(batch_size);
        if (rows.empty()) {
          cur->close();
          cur.reset();
          limpar();
          return std::nullopt;
        }
        if (numeric.empty()) numeric = cur->numeric_columns();
        for (auto& r : rows) batch.push_back(std::move(r));
      }
    } catch (...) {
      falhar();
    }
    db::Row r = std::move(batch.front());
    batch.pop_front();
    return r;
  }

  void abandonar() {
    if (fase != Fase::entregando) {
      fase = Fase::terminada;
      return;
    }
    try {
      if (cur) cur->close();
    } catch (...) {
      // The rollback below discards the cursor with its transaction.
    }
    cur.reset();
    limpar();
  }
};

RowStream::RowStream(pec::Conexao& conn, std::string query, db::Params params, std::size_t batch_size,
                     int timeout_ms)
    : impl_(std::make_unique<Impl>()) {
  impl_->conn = &conn;
  impl_->query = std::move(query);
  impl_->params = std::move(params);
  // Zero becomes 1, because proxima reads an empty fetch as the end of the rows.
  impl_->batch_size = batch_size ? batch_size : 1;
  impl_->timeout_ms = timeout_ms;
}

RowStream::~RowStream() {
  // A moved-from stream has no Impl left to clean up.
  if (!impl_) return;
  try {
    impl_->abandonar();
  } catch (...) {
    // A destructor may not throw; the session's owner sees a failed session at its next use.
  }
}

RowStream::RowStream(RowStream&&) noexcept = default;

std::optional<db::Row> RowStream::next() { return impl_->proxima(); }
const std::vector<std::string>& RowStream::numeric_columns() const { return impl_->numeric; }

void RowStream::close() { impl_->abandonar(); }

std::size_t RowStream::buffered() const { return impl_->batch.size(); }

const std::string& RowStream::cursor_name() const { return impl_->nome; }

RowStream iter_query_rows(pec::Conexao& conn, std::string query, db::Params params, std::size_t batch_size,
                          int timeout_ms) {
  return RowStream(conn, std::move(query), std::move(params), batch_size, timeout_ms);
}

}  // namespace quorvel::pec
