// A PEC session as callers see it, whether their own or borrowed from a pool,
// and its statement runners: the plain cursor (with the per-transaction
// statement timeout of borrowed sessions in transaction mode) and the named
// server-side cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace quorvel::pec {

enum class EstadoTransacao { ocioso, ativo, em_transacao, com_erro, desconhecido };

// What a pooled session's loan does when the first statement of the loan
// (`enviados_antes`: the session's statement count before it was sent; `sql`
// its text) fails because the server had ended the session while it was
// idle: the session to send it on once more (the failed one replaced), or
// none when sending it again could do twice what the first may have done.
class Substituta {
public:
  virtual db::Connection* outra_sessao(const db::DbError& falha, std::uint64_t enviados_antes,
                                       std::string_view sql) = 0;

protected:
  ~Substituta() = default;
};

// Statement runner on a PEC session. When `esus_timeout_ms` is set (and not
// 0) and the session is in transaction mode with no transaction open, the
// first statement is preceded by SET LOCAL statement_timeout.
class Cursor {
public:
  explicit Cursor(db::Connection& c, std::optional<int> esus_timeout_ms = std::nullopt,
                  Substituta* substituta = nullptr)
      : conn_(&c), substituta_(substituta), esus_timeout_ms(esus_timeout_ms) {}
  Cursor& execute(std::string_view query, const db::Params& vars = {});
  // One statement whose rows are kept as the server's text (nothing is left
  // to fetch).
  db::TextRows execute_text(std::string_view query, const db::Params& vars = {});
  std::optional<db::Row> fetchone();
  db::Rows fetchall();
  db::Rows fetchmany(std::size_t n);
  std::int64_t rowcount() const { return last_.affected; }
  const std::vector<std::string>& columns() const { return last_.columns; }
  void close() {}

private:
  // A transaction about to open gets the session's statement time limit.
  void limit_statement_time();
  // Runs `envio` (the time limit first), once more on the session the loan
  // gives in place of one its server had ended.
  template <class Envio>
  auto com_substituta(std::string_view sql, Envio&& envio);
  db::Connection* conn_;
  Substituta* substituta_;
  db::Result last_;
  std::size_t next_ = 0;

public:
  std::optional<int> esus_timeout_ms;
};

// A named server-side cursor (DECLARE ... NO SCROLL CURSOR) in the current
// transaction; closed on the server when it goes out of scope.
class CursorNomeado {
public:
  CursorNomeado(db::Connection& c, std::string nome, Substituta* substituta = nullptr);
  ~CursorNomeado();
  CursorNomeado(CursorNomeado&& other) noexcept;
  CursorNomeado& operator=(CursorNomeado&&) = delete;
  CursorNomeado(const CursorNomeado&) = delete;

  const std::string& nome() const { return nome_; }
  void execute(std::string_view query, const db::Params& vars = {});
  db::Rows fetchmany(std::size_t n);
  std::optional<db::Row> fetchone();
  db::Rows fetchall();
  void close();
  // The columns of type numeric of the last fetch.
  const std::vector<std::string>& numeric_columns() const { return numeric_columns_; }
  std::size_t itersize = 2000;

private:
  db::Connection* conn_;
  Substituta* substituta_;
  std::string nome_;
  bool aberto_ = false;
  std::vector<std::string> numeric_columns_;
};

// A PEC session as callers see it (own session or borrowed one).
class Conexao {
public:
  virtual ~Conexao() = default;
  virtual db::Connection& db() = 0;
  // Transactions of the session are read-only on the server.
  virtual bool readonly() const = 0;
  virtual bool autocommit() const = 0;
  virtual void set_autocommit(bool on) = 0;
  virtual bool closed() const = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual EstadoTransacao estado_transacao() const = 0;
  virtual Cursor cursor() = 0;
  virtual CursorNomeado cursor(std::string nome) = 0;
  virtual std::string host() const = 0;
  virtual std::string port() const = 0;
  virtual std::string dbname() const = 0;

  // Scope use: runs `f` with the session in its transaction; commits on a
  // normal end, rolls back when `f` throws (the error goes on).
  template <class F>
  auto transacao(F&& f) {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, Conexao&>>) {
        f(static_cast<Conexao&>(*this));
        if (db().in_transaction()) commit();
      } else {
        auto r = f(static_cast<Conexao&>(*this));
        if (db().in_transaction()) commit();
        return r;
      }
    } catch (...) {
      try {
        if (!closed()) rollback();
      } catch (...) {
        // A failing rollback of a failed block adds nothing: the block's own error goes on.
      }
      throw;
    }
  }
};

// A session of its own (dedicated connections, and the session inside a
// borrowed connection).
class ConexaoPec final : public Conexao {
public:
  ConexaoPec(std::unique_ptr<db::Connection> c, bool readonly);
  ~ConexaoPec() override;
  db::Connection& db() override { return *c_; }
  bool readonly() const override;
  bool autocommit() const override { return c_->autocommit(); }
  void set_autocommit(bool on) override { c_->set_autocommit(on); }
  bool closed() const override { return c_->closed(); }
  void commit() override { c_->commit(); }
  void rollback() override { c_->rollback(); }
  EstadoTransacao estado_transacao() const override;
  Cursor cursor() override { return Cursor(*c_); }
  CursorNomeado cursor(std::string nome) override { return CursorNomeado(*c_, std::move(nome)); }
  std::string host() const override;
  std::string port() const override;
  std::string dbname() const override;
  void close();
  // Keeps `lugar` (the request's place while it waits on the PEC) until the
  // session is closed.
  void reter_lugar(std::shared_ptr<void> lugar) { lugar_ = std::move(lugar); }
  // Keeps `seguida` (what follows the session for its PEC's silence,
  // pec/silent_waits.hpp) until the session is closed.
  void reter_seguida(std::shared_ptr<void> seguida) { seguida_ = std::move(seguida); }

private:
  std::unique_ptr<db::Connection> c_;
  bool readonly_;
  std::shared_ptr<void> lugar_;
  std::shared_ptr<void> seguida_;  // goes before the connection it follows
};

}  // namespace quorvel::pec
