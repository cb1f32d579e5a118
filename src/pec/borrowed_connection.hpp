// The connection handed out by the pool: a PEC session on loan, given back to
// the pool it came from by `close`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::pec {

// Where a borrowed connection goes back to (defined by the pool).
struct Origem;

// A connection borrowed from a client pool. `close` gives it back (once);
// `descartar` before `close` keeps a broken session out of the pool.
// Destroyed without `close`, it logs a warning and gives itself back.
//
// A session its server ended while it was idle in the pool (a restart, a
// terminated backend) that the borrow could not tell is found by the first
// statement of the loan: that statement, one alone in its text, is sent once
// more on a new session when nothing of it can have stayed done (it began
// its transaction, which the server rolls back, or the session is read-only
// on the server). A failure of any later statement is the caller's, as it
// met it: the session ended under it.
class Emprestada final : public Conexao, private Substituta {
public:
  Emprestada(std::unique_ptr<ConexaoPec> conexao, std::shared_ptr<Origem> dono, bool reaproveitada,
             std::optional<int> timeout_ms = std::nullopt, std::optional<int> aplicado_ms = std::nullopt);
  ~Emprestada() override;
  Emprestada(const Emprestada&) = delete;
  Emprestada& operator=(const Emprestada&) = delete;

  // The borrowed session's cursor; in transaction mode with a statement
  // timeout asked for, each transaction starts with SET LOCAL statement_timeout.
  Cursor cursor() override;
  // Server-side named cursor, unchanged.
  CursorNomeado cursor(std::string nome) override;
  void close();
  void descartar() { _quebrada = true; }
  bool reaproveitada() const { return reaproveitada_; }
  bool devolvida() const { return _devolvida; }
  std::optional<int> timeout_ms() const { return _timeout_ms; }
  std::optional<int> aplicado_ms() const { return _aplicado_ms; }
  ConexaoPec& conexao() { return pec(); }
  // Keeps `lugar` (the request's place while it waits on the PEC) until the
  // session is given back.
  void reter_lugar(std::shared_ptr<void> lugar) { _lugar = std::move(lugar); }

  db::Connection& db() override { return pec().db(); }
  bool readonly() const override { return pec().readonly(); }
  bool autocommit() const override { return pec().autocommit(); }
  void set_autocommit(bool on) override { pec().set_autocommit(on); }
  bool closed() const override { return !_c || _c->closed(); }
  void commit() override { pec().commit(); }
  void rollback() override { pec().rollback(); }
  EstadoTransacao estado_transacao() const override { return pec().estado_transacao(); }
  std::string host() const override { return pec().host(); }
  std::string port() const override { return pec().port(); }
  std::string dbname() const override { return pec().dbname(); }

private:
  friend struct Origem;
  // The session; std::logic_error once given back.
  ConexaoPec& pec() const;
  db::Connection* outra_sessao(const db::DbError& falha, std::uint64_t enviados_antes, std::string_view sql) override;
  std::unique_ptr<ConexaoPec> _c;
  // Sessions replaced during the loan, kept closed so that what a caller
  // still holds of them fails as a closed connection.
  std::vector<std::unique_ptr<ConexaoPec>> _substituidas;
  // The session's statement count when it was lent (or replaced).
  std::uint64_t _marco = 0;
  std::shared_ptr<Origem> _dono;
  bool _devolvida = false;
  bool _quebrada = false;
  double _inicio;
  std::optional<int> _timeout_ms;
  std::optional<int> _aplicado_ms;
  bool reaproveitada_;
  std::shared_ptr<void> _lugar;
};

// Cuts short the statements under way in every borrowed session (the web
// program's stop, once its requests' drain is over): each is cancelled on
// its PEC server, which ends it with an error its request answers at once;
// a session whose server takes no cancel within `espera` has its socket
// shut, so that its statement's wait ends all the same. The sessions cut.
std::size_t interromper_consultas_em_andamento(std::chrono::milliseconds espera);

// A dedicated session (a load's page) counted among those the stop cuts for
// as long as the place it returns is held (the session keeps it until it is
// closed): `lugar`, the session's own place, goes with it.
std::shared_ptr<void> vigiar_na_parada(pg_conn* conexao, std::shared_ptr<void> lugar);

}  // namespace quorvel::pec
