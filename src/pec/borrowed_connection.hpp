// The connection handed out by the pool: a PEC session on loan, given back to
// the pool it came from by `close`.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::pec {

// Where a borrowed connection goes back to (defined by the pool).
struct Origem;

// A connection borrowed from a client pool. `close` gives it back (once);
// `descartar` before `close` keeps a broken session out of the pool.
// Destroyed without `close`, it logs a warning and gives itself back.
class Emprestada final : public Conexao {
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
  std::unique_ptr<ConexaoPec> _c;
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

// Holds a session outside the pools (abrir_dedicada) among those the stop
// above cuts short, for its own lifetime (shorter than the session's).
class CorteNaParada {
public:
  explicit CorteNaParada(ConexaoPec& sessao);
  ~CorteNaParada();
  CorteNaParada(const CorteNaParada&) = delete;
  CorteNaParada& operator=(const CorteNaParada&) = delete;
};

}  // namespace quorvel::pec
