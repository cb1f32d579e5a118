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

}  // namespace

std::size_t interromper_consultas_em_andamento(std::chrono::milliseconds espera) {
  OnLoan& r = on_loan();
  std::vector<std::pair<const void*, std::shared_ptr<PGcancel>>> cut;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& [session, loan] : r.sessions) cut.emplace_back(session, loan.cancel);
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

CorteNaParada::CorteNaParada(ConexaoPec& sessao) { lend(this, sessao.db().native()); }

CorteNaParada::~CorteNaParada() { give_back(this); }

Emprestada::Emprestada(std::unique_ptr<ConexaoPec> conexao, std::shared_ptr<Origem> dono, bool reaproveitada,
                       std::optional<int> timeout_ms, std::optional<int> aplicado_ms)
    : _c(std::move(conexao)),
      _dono(std::move(dono)),
      _inicio(_agora()),
      _timeout_ms(timeout_ms),
      _aplicado_ms(aplicado_ms),
      reaproveitada_(reaproveitada) {
  if (_c) lend(this, _c->db().native());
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
  if (!_timeout_ms || *_timeout_ms == 0 || _c->autocommit()) return _c->cursor();
  return Cursor(_c->db(), _timeout_ms);
}

CursorNomeado Emprestada::cursor(std::string nome) {
  if (!_c) throw std::logic_error("Conexão e-SUS já devolvida.");
  return _c->cursor(std::move(nome));
}

void Emprestada::close() {
  if (_devolvida) return;
  _devolvida = true;
  give_back(this);
  if (_dono) _dono->devolver(*this);
  _lugar.reset();
}

}  // namespace quorvel::pec
