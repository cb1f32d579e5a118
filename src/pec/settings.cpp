#include "pec/settings.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/text.hpp"
#include "pec/clock.hpp"
#include "pec/log.hpp"
#include "pec/record.hpp"
#include "platform/ascii.hpp"
#include "settings/store.hpp"

namespace quorvel::pec {

namespace {

using ascii::lower;
using ascii::trim;

struct Estado {
  std::shared_mutex cfg_lock;
  std::map<std::string, std::pair<double, std::string>> cfg;

  std::mutex aviso_lock;
  std::string espera_avisada;
};

// Never destroyed: the maintenance thread and the exit hook outlive statics.
Estado& E() {
  static Estado* e = new Estado();
  return *e;
}

// Lower-case of the Portuguese off words ("NÃO" -> "não"): ASCII folding
// plus the one accented capital that the words use.
std::string lower_pt(std::string_view s) {
  std::string out = lower(s);
  for (std::size_t p; (p = out.find("\xC3\x83")) != std::string::npos;) out.replace(p, 2, "\xC3\xA3");
  return out;
}

bool eh_palavra_desligada(const std::string& v) {
  std::string t = lower_pt(trim(v));
  return t == "0" || t == "false" || t == "nao" || t == "n\xC3\xA3o" || t == "off";
}

// A whole number read from `texto` within minimo..maximo (one of any length
// is held at the nearer bound); `padrao` when it is not one.
int inteiro_limitado(const std::string& texto, int padrao, int minimo, int maximo) {
  auto n = common::saturated_whole_number(Registro(texto));
  if (!n) return padrao;
  if (*n > maximo) return maximo;
  if (*n < minimo) return minimo;
  return static_cast<int>(*n);
}

// Each thread keeps copies of the shared entries it used, with their
// original read time, so the 30 s validity is the same as the shared cache's.
struct CopiaConfig {
  std::uint64_t geracao = 0;
  std::map<std::string, std::pair<double, std::string>> entradas;
};
std::atomic<std::uint64_t> geracao_config{1};

// The cache entry behind _config: (time its read began, value).
std::pair<double, std::string> _config_entrada(const std::string& chave, const std::string& padrao) {
  double agora = _agora();
  thread_local CopiaConfig copia;
  if (copia.geracao != geracao_config.load(std::memory_order_acquire)) {
    copia.entradas.clear();
    copia.geracao = geracao_config.load(std::memory_order_acquire);
  }
  if (auto it = copia.entradas.find(chave); it != copia.entradas.end() && agora - it->second.first < 30.0) {
    return it->second;
  }
  {
    std::shared_lock lk(E().cfg_lock);
    auto it = E().cfg.find(chave);
    if (it != E().cfg.end() && agora - it->second.first < 30.0) {
      copia.entradas[chave] = it->second;
      return it->second;
    }
  }
  std::string valor;
  try {
    valor = settings::get_config_value(chave, padrao);
    if (valor.empty()) valor = padrao;
  } catch (...) {
    valor = padrao;
  }
  std::unique_lock lk(E().cfg_lock);
  E().cfg[chave] = {agora, valor};
  return {agora, valor};
}

// A setting as its reader interprets it, kept per thread for as long as the
// cache entry it came from is valid.
template <class T>
struct Interpretado {
  std::uint64_t geracao = 0;
  double desde = 0;
  bool ok = false;
  T valor{};
};

template <class T, class F>
T interpretado(Interpretado<T>& memo, const std::string& chave, const std::string& padrao, F interpretar) {
  if (memo.ok && memo.geracao == geracao_config.load(std::memory_order_acquire) && _agora() - memo.desde < 30.0) {
    return memo.valor;
  }
  std::uint64_t geracao = geracao_config.load(std::memory_order_acquire);
  auto [desde, texto_valor] = _config_entrada(chave, padrao);
  memo.valor = interpretar(texto_valor);
  memo.desde = desde;
  memo.geracao = geracao;
  memo.ok = true;
  return memo.valor;
}

double interpretar_espera(const std::string& bruto) {
  std::string t = trim(bruto);
  if (t.empty()) return ESPERA_MAXIMA_S;
  char* fim = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &fim);
  bool ok = fim && *fim == '\0' && errno != ERANGE && std::isfinite(v) && t.find_first_of("xX") == std::string::npos;
  if (ok) return v;
  {
    std::lock_guard lk(E().aviso_lock);
    if (E().espera_avisada != bruto) {
      E().espera_avisada = bruto;
      log()->warn("Valor inválido em esus_espera_pool_s; usando {} segundos.", ESPERA_MAXIMA_S);
    }
  }
  return ESPERA_MAXIMA_S;
}

}  // namespace

std::string _config(const std::string& chave, const std::string& padrao) { return _config_entrada(chave, padrao).second; }

bool pool_ativo() {
  thread_local Interpretado<bool> memo;
  return interpretado(memo, "esus_pool_ativo", "1", [](const std::string& v) { return !eh_palavra_desligada(v); });
}
bool autocommit_ativo() {
  thread_local Interpretado<bool> memo;
  return interpretado(memo, "esus_autocommit", "1", [](const std::string& v) { return !eh_palavra_desligada(v); });
}

int _inteiro(const std::string& chave, int padrao, int minimo, int maximo) {
  return inteiro_limitado(_config(chave, std::to_string(padrao)), padrao, minimo, maximo);
}

int limite_por_cliente() {
  thread_local Interpretado<int> memo;
  return interpretado(memo, "esus_max_conexoes_cliente", std::to_string(LIMITE_POR_CLIENTE_PADRAO),
                      [](const std::string& v) { return inteiro_limitado(v, LIMITE_POR_CLIENTE_PADRAO, 1, 64); });
}

int limite_do_modulo(std::string_view modulo) {
  for (auto& [m, n] : LIMITE_POR_MODULO)
    if (m == modulo) return n;
  return LIMITE_MODULO_PADRAO;
}

double espera_pool_s() {
  thread_local Interpretado<double> memo;
  return interpretado(memo, "esus_espera_pool_s", "20.0", interpretar_espera);
}

namespace detail {

void _esquecer_config() {
  std::unique_lock lk(E().cfg_lock);
  E().cfg.clear();
  geracao_config.fetch_add(1);
}

}  // namespace detail

}  // namespace quorvel::pec
