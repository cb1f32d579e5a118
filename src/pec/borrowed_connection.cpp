#include "pec/borrowed_connection.hpp"

#include <stdexcept>

#include "pec/clock.hpp"
#include "pec/log.hpp"
#include "pec/pool.hpp"

namespace quorvel::pec {

Emprestada::Emprestada(std::unique_ptr<ConexaoPec> conexao, std::shared_ptr<Origem> dono, bool reaproveitada,
                       std::optional<int> timeout_ms, std::optional<int> aplicado_ms)
    : _c(std::move(conexao)),
      _dono(std::move(dono)),
      _inicio(_agora()),
      _timeout_ms(timeout_ms),
      _aplicado_ms(aplicado_ms),
      reaproveitada_(reaproveitada) {}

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
  if (_dono) _dono->devolver(*this);
  _lugar.reset();
}

}  // namespace quorvel::pec
