// The pools of PEC sessions: one pool per client and database account, with
// limits per client and per calling module, bounded waits, statement
// timeouts, reuse of idle sessions and dedicated sessions for long loads; the
// maintenance thread that prunes idle sessions and writes the usage counters;
// and the status of every pool.
//
// Every pooled session is read-only on the server (default_transaction_read_only
// is set in the startup packet and checked after connecting).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/user_error.hpp"
#include "pec/borrowed_connection.hpp"
#include "pec/record.hpp"
#include "pec/session.hpp"
#include "platform/http_router.hpp"

namespace quorvel::pec {

inline constexpr double OCIOSA_CONFERIR_S = 20.0;
// The bound of the probe of a connection idle past OCIOSA_CONFERIR_S: a PEC
// that leaves its SELECT 1 unanswered that long fails the probe, and the
// connection is dropped as a dead one is.
inline constexpr int SONDA_OCIOSA_S = 2;
inline constexpr double OCIOSA_FECHAR_S = 120.0;
inline constexpr double MANUTENCAO_SEGUNDOS = 30.0;

// Statement timeout a new session starts with before any borrower sets one,
// so no PEC statement waits forever (pooled sessions / dedicated sessions).
inline constexpr int STATEMENT_TIMEOUT_INICIAL_MS = 600000;
inline constexpr int STATEMENT_TIMEOUT_DEDICADA_MS = 3600000;

// ---------------------------------------------------------------- refusals

// The pool of the client stayed full for the whole wait (HTTP 503).
class EsusOcupado : public quorvel::http::Refusal {
public:
  EsusOcupado();
  // The same refusal in other words (the server's share of places is full).
  explicit EsusOcupado(std::string_view mensagem);
};
// The same refusal where its cause is the client's PEC itself not answering
// (known silent, or found so by an open or a try of it), told in the PEC's
// words: a failure of the PEC for a page that tells one apart from a busy
// connection.
class PecNaoResponde : public EsusOcupado {
public:
  explicit PecNaoResponde(std::string_view mensagem) : EsusOcupado(mensagem) {}
};
inline constexpr std::string_view MENSAGEM_OCUPADO =
    "O banco e-SUS deste cliente está ocupado agora. Tente de novo em instantes.";

// A session that could not be made read-only on the server.
class SomenteLeituraFalhou : public common::UserError {
public:
  SomenteLeituraFalhou();
};

// ---------------------------------------------------------------- borrowing

// A pool key: the client label (safe_base_suffix) and the account fingerprint.
using ChavePool = std::pair<std::string, std::string>;

// Where a borrowed connection goes back to: the client label, the module, the
// pool key (none when the pool was switched off) and the pool record it was
// lent from.
struct Origem {
  std::string base;
  std::string modulo;
  std::optional<ChavePool> chave;
  std::shared_ptr<void> registro;
  // Opens a new session of the loan's connection (set by the borrow).
  std::function<std::unique_ptr<ConexaoPec>()> nova;
  // Meters the use, checks the session and puts it back into its pool or closes it.
  void devolver(Emprestada& emprestada);
  // A new session in the place of a lent one its server ended, with the
  // loan's statement timeout (`aplicado` the one now set); the pool's idle
  // sessions that the server ended too are dropped. Throws the open's failure.
  std::unique_ptr<ConexaoPec> substituir(std::optional<int> timeout_ms, std::optional<int>& aplicado);
};

struct OpcoesAbrir {
  std::optional<long long> timeout;            // connect timeout, seconds
  std::optional<int> statement_timeout_ms;     // statement timeout of this borrow
};

// Borrows a pooled read-only session. Throws db::DbError "Base vazia." for
// an unusable base, EsusOcupado when the pool stays full past the wait (in
// the PEC's not-answering words when the sessions are held by asks waiting
// on a PEC that does not answer, pec_sem_resposta) and at once while the
// client's PEC is known silent on this connection (pec_calou), and the
// access layer's error when a session cannot be opened. A statement of the
// session the PEC falls silent under makes the silence known.
std::unique_ptr<Emprestada> abrir(std::string_view base, const Registro& config, std::string_view modulo,
                                  const OpcoesAbrir& opcoes = {});

struct OpcoesDedicada {
  std::optional<long long> timeout;
  bool somente_leitura = true;  // a caller that must write passes false
  std::string motivo;           // what the session is for (logs only)
};

// A session outside the pool, in transaction mode, owned and closed by the
// caller: a load's, whose statements run without JIT.
std::unique_ptr<ConexaoPec> abrir_dedicada(std::string_view base, const Registro& config, std::string_view modulo,
                                           const OpcoesDedicada& opcoes = {});

// ---------------------------------------------------------------- maintenance and status

// Closes the idle sessions of every pool and empties the registry; borrowed
// sessions stay open until they are given back.
void fechar_tudo();
// One record per pool: base, config (fingerprint), abertas, emprestadas, ociosas.
std::vector<Registro> situacao();
// Starts the maintenance thread "esus-conexao" unless it runs already.
void _garantir_flush();

namespace detail {

// One pruning pass over every pool, as the maintenance thread runs it (tests only).
void _podar_todos();
// Whether the maintenance thread runs (tests only).
bool _manutencao_ativa();
// Wakes the maintenance thread for a pass now (tests only).
void _passar_agora();
// The stop of process exit: asks the maintenance thread to stop and waits
// until it has left, a pass in hand included (tests only).
void _parar_manutencao();
// One pass of the maintenance thread: the pruning, then the measurements
// written to the own database; a failure of either is logged, the own
// database that cannot be used told by the process's outage notice (tests only).
void _passada_de_manutencao();

}  // namespace detail

}  // namespace quorvel::pec
