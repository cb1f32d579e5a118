#include "pec/request_queue.hpp"

#include <mutex>
#include <unordered_map>

#include "db/identifiers.hpp"
#include "pec/metering.hpp"
#include "pec/pool.hpp"
#include "pec/settings.hpp"

namespace quorvel::pec {

namespace {

struct Fila {
  std::mutex lock;
  std::unordered_map<std::string, int> lugares;  // "c|<module>|<suffix>" and "u|<module>|<login>"
  std::optional<LimitesDaFila> fixos;
};

// Never destroyed: requests may still give places back while statics go.
Fila& F() {
  static Fila* f = new Fila();
  return *f;
}

std::string chave(char quem, std::string_view modulo, std::string_view nome) {
  std::string k(1, quem);
  k.append("|").append(modulo).append("|").append(nome);
  return k;
}

int em_uso(const std::string& k) {
  auto it = F().lugares.find(k);
  return it == F().lugares.end() ? 0 : it->second;
}

void devolver(const std::string& k) {
  auto it = F().lugares.find(k);
  if (it == F().lugares.end()) return;
  if (--it->second <= 0) F().lugares.erase(it);
}

}  // namespace

LimitesDaFila limites_da_fila(std::string_view modulo) {
  {
    std::lock_guard guard(F().lock);
    if (F().fixos) return *F().fixos;
  }
  const int sessoes = limite_do_modulo(modulo);
  return {2 * sessoes, sessoes + 1};
}

LugarNaFila::LugarNaFila(std::string_view base, std::string_view modulo, std::string_view usuario) {
  const std::string sufixo = db::safe_base_suffix(base);
  const LimitesDaFila limites = limites_da_fila(modulo);
  const std::string cliente = chave('c', modulo, sufixo);
  const std::string quem = usuario.empty() ? std::string() : chave('u', modulo, usuario);
  {
    std::lock_guard guard(F().lock);
    const bool cheio = em_uso(cliente) >= limites.por_cliente || (!quem.empty() && em_uso(quem) >= limites.por_usuario);
    if (!cheio) {
      ++F().lugares[cliente];
      if (!quem.empty()) ++F().lugares[quem];
      cliente_ = cliente;
      usuario_ = quem;
    }
  }
  if (cliente_.empty()) {
    _medir(sufixo, modulo, {{"recusas_pool", 1}});
    throw EsusOcupado();
  }
}

LugarNaFila::~LugarNaFila() {
  std::lock_guard guard(F().lock);
  devolver(cliente_);
  if (!usuario_.empty()) devolver(usuario_);
}

namespace detail {

void _definir_limites_da_fila(std::optional<LimitesDaFila> limites) {
  std::lock_guard guard(F().lock);
  F().fixos = limites;
}

int _lugares_do_cliente(std::string_view base, std::string_view modulo) {
  const std::string k = chave('c', modulo, db::safe_base_suffix(base));
  std::lock_guard guard(F().lock);
  return em_uso(k);
}

int _lugares_do_usuario(std::string_view usuario, std::string_view modulo) {
  const std::string k = chave('u', modulo, usuario);
  std::lock_guard guard(F().lock);
  return em_uso(k);
}

}  // namespace detail

}  // namespace quorvel::pec
