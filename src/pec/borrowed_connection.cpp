#include "pec/borrowed_connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pec/clock.hpp"
#include "pec/log.hpp"
#include "pec/pool.hpp"

namespace quorvel::pec {

namespace {

// A session on loan: what cancels its statement (made by the borrowing
// thread, used by the stop's) and a descriptor of its own on the session's
// socket, so that the stop's cut reaches that socket even after the
// connection closed its own (its number then perhaps another file's).
struct Loan {
  std::shared_ptr<PGcancel> cancel;
  int socket = -1;
  bool cut = false;  // by the stop: its statement is never sent again
};

struct OnLoan {
  std::mutex lock;
  std::map<const void*, Loan> sessions;
};

OnLoan& on_loan() {
  static OnLoan* const registry = new OnLoan();  // never destroyed: a stop may use it as the process ends
  return *registry;
}

void lend(const void* e, pg_conn* conn) {
  if (!conn) return;
  std::shared_ptr<PGcancel> cancel(PQgetCancel(conn), [](PGcancel* c) {
    if (c) PQfreeCancel(c);
  });
  if (!cancel) return;
  const int socket = PQsocket(conn) >= 0 ? ::fcntl(PQsocket(conn), F_DUPFD_CLOEXEC, 0) : -1;
  OnLoan& r = on_loan();
  std::lock_guard<std::mutex> guard(r.lock);
  r.sessions[e] = Loan{std::move(cancel), socket};
}

void give_back(const void* e) {
  OnLoan& r = on_loan();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto it = r.sessions.find(e);
  if (it == r.sessions.end()) return;
  if (it->second.socket >= 0) ::close(it->second.socket);
  r.sessions.erase(it);
}

bool cut_by_stop(const void* e) {
  OnLoan& r = on_loan();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto it = r.sessions.find(e);
  return it != r.sessions.end() && it->second.cut;
}

}  // namespace

std::shared_ptr<void> vigiar_na_parada(pg_conn* conexao, std::shared_ptr<void> lugar) {
  struct Vigiada {
    std::shared_ptr<void> lugar;
  };
  auto* vigiada = new Vigiada{std::move(lugar)};
  lend(vigiada, conexao);
  return std::shared_ptr<void>(vigiada, [](Vigiada* v) {
    give_back(v);
    delete v;
  });
}

std::size_t interromper_consultas_em_andamento(std::chrono::milliseconds espera) {
  OnLoan& r = on_loan();
  std::vector<std::pair<const void*, std::shared_ptr<PGcancel>>> cut;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto& [session, loan] : r.sessions) {
      loan.cut = true;
      cut.emplace_back(session, loan.cancel);
    }
  }
  if (cut.empty()) return 0;
  // Each cancel on a thread of its own: a server that does not answer holds
  // its thread alone, which then goes with the process.
  struct Cancels {
    std::mutex lock;
    std::condition_variable done;
    std::size_t left = 0;
  };
  auto cancels = std::make_shared<Cancels>();
  cancels->left = cut.size();
  for (const auto& [session, cancel] : cut) {
    std::thread([cancels, cancel = cancel] {
      char error[256];
      (void)PQcancel(cancel.get(), error, sizeof error);
      std::lock_guard<std::mutex> guard(cancels->lock);
      --cancels->left;
      cancels->done.notify_all();
    }).detach();
  }
  bool answered = false;
  {
    std::unique_lock<std::mutex> guard(cancels->lock);
    answered = cancels->done.wait_for(guard, espera, [&] { return cancels->left == 0; });
  }
  if (!answered) {
    // A session still on loan holds its own descriptor on its socket.
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& [session, cancel] : cut) {
      const auto it = r.sessions.find(session);
      if (it != r.sessions.end() && it->second.socket >= 0) ::shutdown(it->second.socket, SHUT_RDWR);
    }
  }
  log()->warn("Parada: {} consulta(s) ao e-SUS ainda em andamento interrompida(s).", cut.size());
  return cut.size();
}

Emprestada::Emprestada(std::unique_ptr<ConexaoPec> conexao, std::shared_ptr<Origem> dono, bool reaproveitada,
                       std::optional<int> timeout_ms, std::optional<int> aplicado_ms)
    : _c(std::move(conexao)),
      _dono(std::move(dono)),
      _inicio(_agora()),
      _timeout_ms(timeout_ms),
      _aplicado_ms(aplicado_ms),
      reaproveitada_(reaproveitada) {
  if (_c) {
    lend(this, _c->db().native());
    _marco = _c->db().round_trips();
  }
}

Emprestada::~Emprestada() {
  if (_devolvida) return;
  try {
    log()->warn("Conexão e-SUS emprestada não foi devolvida; devolvendo ao coletar.");
    close();
  } catch (...) {
    // A destructor may not throw: an error while giving the session back ends here.
  }
}

ConexaoPec& Emprestada::pec() const {
  if (!_c) throw std::logic_error("Conexão e-SUS já devolvida.");
  return *_c;
}

Cursor Emprestada::cursor() {
  if (!_c) throw std::logic_error("Conexão e-SUS já devolvida.");
  if (!_timeout_ms || *_timeout_ms == 0 || _c->autocommit()) return Cursor(_c->db(), std::nullopt, this);
  return Cursor(_c->db(), _timeout_ms, this);
}

CursorNomeado Emprestada::cursor(std::string nome) {
  if (!_c) throw std::logic_error("Conexão e-SUS já devolvida.");
  return CursorNomeado(_c->db(), std::move(nome), this);
}

db::Connection* Emprestada::outra_sessao(const db::DbError& falha, std::uint64_t enviados_antes,
                                         std::string_view sql) {
  if (!_c || !_dono || _devolvida || !_substituidas.empty()) return nullptr;  // once a loan
  if (cut_by_stop(this)) return nullptr;  // ended by the process's stop, not by its server
  // Only the loan's first statement, on a session its server ended (not one
  // that went unanswered: a silent PEC is the silent watch's).
  if (enviados_antes != _marco || !falha.is_session_ended() || falha.unanswered() || !_c->closed()) return nullptr;
  if (sql.find(';') != std::string_view::npos) return nullptr;  // a text of several statements
  // In autocommit a statement may have committed before its answer was lost.
  if (_c->autocommit() && !_c->readonly()) return nullptr;
  std::unique_ptr<ConexaoPec> nova = _dono->substituir(_timeout_ms, _aplicado_ms);
  log()->info("Sessão e-SUS emprestada encerrada pelo servidor ({}); sua primeira consulta vai numa nova sessão.",
              _dono->base);
  give_back(this);
  _substituidas.push_back(std::move(_c));
  _c = std::move(nova);
  lend(this, _c->db().native());
  _marco = _c->db().round_trips();
  reaproveitada_ = false;
  return &_c->db();
}

void Emprestada::close() {
  if (_devolvida) return;
  _devolvida = true;
  give_back(this);
  if (_dono) _dono->devolver(*this);
  _lugar.reset();
}

}  // namespace quorvel::pec
