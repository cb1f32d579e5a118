#include "auth/refusal_tally.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "auth/login_guard.hpp"
#include "common/text.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"

namespace quorvel::auth {

namespace {

// One row's minute of a tally: the counts, the addresses told apart (by a
// hash of the counted address) and the row written so far.
struct MinutoDeRecusas {
  double inicio = 0;
  RecusasDoMinuto total;
  std::unordered_set<std::size_t> enderecos;
  std::optional<long long> id;
  bool gravando = false;
  bool pendente = false;  // counted since the last write
  GravarRecusas gravar;   // the writer of the latest refusal
};

// Never destroyed: the flusher thread may still look at them while the
// process exits.
std::mutex& bloqueios_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::pair<std::string, std::string>, std::shared_ptr<MinutoDeRecusas>>& bloqueios() {
  static auto* m = new std::map<std::pair<std::string, std::string>, std::shared_ptr<MinutoDeRecusas>>;
  return *m;
}
// Past minutes replaced in the map while refusals of theirs were still
// unwritten: the flusher writes them, then lets them go.
std::vector<std::shared_ptr<MinutoDeRecusas>>& passados() {
  static auto* m = new std::vector<std::shared_ptr<MinutoDeRecusas>>;
  return *m;
}

void somar_recusa(MinutoDeRecusas& m, const std::string& ip) {
  m.total.tentativas += 1;
  if (m.total.primeiro_ip.empty()) m.total.primeiro_ip = ip;
  const std::size_t h = std::hash<std::string>{}(address_key(common::strip(ip)));
  if (m.enderecos.size() < ENDERECOS_CONTADOS) {
    m.enderecos.insert(h);
  } else if (!m.enderecos.count(h)) {
    m.total.mais_enderecos = true;
  }
  m.total.enderecos = static_cast<long long>(m.enderecos.size());
}

// Writes the minute once; the caller is its one writer. What was counted
// meanwhile is left to the next refusal or to the tally's flusher, so no
// caller is held by a flood that goes on.
void gravar_minuto(const std::shared_ptr<MinutoDeRecusas>& m, const GravarRecusas& gravar) {
  RecusasDoMinuto foto;
  std::optional<long long> id;
  {
    std::lock_guard lock(bloqueios_mutex());
    foto = m->total;
    id = m->id;
    m->pendente = false;
  }
  long long novo = 0;
  try {
    novo = gravar(foto, id);
  } catch (...) {
    std::lock_guard lock(bloqueios_mutex());
    m->gravando = false;
    m->pendente = true;
    throw;
  }
  std::lock_guard lock(bloqueios_mutex());
  m->id = novo;
  m->gravando = false;
  if (m->total.tentativas != foto.tentativas) m->pendente = true;
}

// Writes every minute with refusals not yet written (the tally's flusher,
// and readers that want the counts now); failures are logged.
void descarregar() {
  std::vector<std::shared_ptr<MinutoDeRecusas>> devidos;
  {
    std::lock_guard lock(bloqueios_mutex());
    const auto tomar = [&](const std::shared_ptr<MinutoDeRecusas>& m) {
      if (m->pendente && !m->gravando && m->gravar) {
        m->gravando = true;
        devidos.push_back(m);
      }
    };
    for (auto& [chave, m] : bloqueios()) tomar(m);
    auto& antigos = passados();
    std::erase_if(antigos, [](const auto& m) { return !m->pendente && !m->gravando; });
    for (const auto& m : antigos) tomar(m);
  }
  for (const auto& m : devidos) {
    try {
      gravar_minuto(m, m->gravar);
    } catch (const std::exception& e) {
      log::warn_with_trace(*log::channel("app.audit"), e, "Contagem de recusas nao gravada agora");
    }
  }
}

// The flusher: every two seconds, the counts a flood left behind its last
// write. Ended (and joined) by descarregar_e_parar_recusas, started again by
// the next refusal; never destroyed, as the map.
struct Descarga {
  std::mutex lock;
  std::jthread fio;
};
Descarga& descarga() {
  static auto* d = new Descarga;
  return *d;
}

void descarregar_ate_parar(const std::stop_token& parar) {
  std::mutex m;
  std::condition_variable_any acordar;
  std::unique_lock espera(m);
  for (;;) {
    acordar.wait_for(espera, parar, std::chrono::seconds(2), [] { return false; });
    if (parar.stop_requested()) return;
    descarregar();
  }
}

void iniciar_descarga() {
  Descarga& d = descarga();
  std::lock_guard lock(d.lock);
  if (!d.fio.joinable()) d.fio = std::jthread(descarregar_ate_parar);
}

void parar_descarga() {
  std::jthread fio;
  {
    std::lock_guard lock(descarga().lock);
    fio = std::move(descarga().fio);
  }
  // Leaving, `fio` asks its thread to stop and waits for it (for the write
  // it is doing, too).
}

bool alguma_gravando() {
  std::lock_guard lock(bloqueios_mutex());
  const auto gravando = [](const std::shared_ptr<MinutoDeRecusas>& m) { return m->gravando; };
  return std::any_of(bloqueios().begin(), bloqueios().end(), [&](const auto& e) { return gravando(e.second); }) ||
         std::any_of(passados().begin(), passados().end(), gravando);
}

}  // namespace

void contar_recusa(const std::string& contexto, const std::string& ip, const std::string& codigo,
                   const GravarRecusas& gravar, std::optional<double> agora) {
  const double agora_s = agora.value_or(settings::monotonic_seconds());
  std::shared_ptr<MinutoDeRecusas> minuto;
  {
    std::lock_guard lock(bloqueios_mutex());
    auto& mapa = bloqueios();
    if (mapa.size() > 1000) {
      for (auto i = mapa.begin(); i != mapa.end();) {
        const bool velho = agora_s - i->second->inicio >= REFUSAL_MINUTE_S;
        if (velho && (i->second->pendente || i->second->gravando)) passados().push_back(i->second);
        i = velho ? mapa.erase(i) : std::next(i);
      }
    }
    auto& atual = mapa[{contexto, codigo}];
    if (!atual || agora_s - atual->inicio >= REFUSAL_MINUTE_S) {
      if (atual && (atual->pendente || atual->gravando)) passados().push_back(atual);
      atual = std::make_shared<MinutoDeRecusas>();
      atual->inicio = agora_s;
    }
    somar_recusa(*atual, ip);
    atual->gravar = gravar;
    if (atual->gravando) {
      atual->pendente = true;
      return;
    }
    atual->gravando = true;
    minuto = atual;
  }
  iniciar_descarga();
  gravar_minuto(minuto, gravar);
}

std::string texto_das_recusas(const RecusasDoMinuto& r) {
  std::string out = std::to_string(r.tentativas) + (r.tentativas == 1 ? " tentativa de " : " tentativas de ");
  if (r.mais_enderecos) return out + "mais de " + std::to_string(r.enderecos) + " endereços";
  return out + std::to_string(r.enderecos) + (r.enderecos == 1 ? " endereço" : " endereços");
}

long long gravar_recusas_auditadas(const std::string& acao, Fields campos, const std::string& motivo,
                                   const RecusasDoMinuto& r, std::optional<long long> id) {
  const std::string detalhe = common::cut(motivo, 200) + " · " + texto_das_recusas(r);
  if (id && rewrite_detail(*id, nlohmann::ordered_json(detalhe), r.tentativas)) return *id;
  campos.ip = r.primeiro_ip;
  campos.detalhe = detalhe;
  campos.quantidade = r.tentativas;
  return record_row(acao, campos);
}

void descarregar_e_parar_recusas() {
  parar_descarga();
  // The rewrites under way end within a statement each; what was counted
  // during them goes with the last pass.
  for (int i = 0; i < 500 && alguma_gravando(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  descarregar();
}

namespace detail {

void _limpar_registro_de_bloqueios() {
  std::lock_guard lock(bloqueios_mutex());
  bloqueios().clear();
  passados().clear();
}

void _descarregar_recusas() { descarregar(); }

std::size_t _bloqueios_registrados() {
  std::lock_guard lock(bloqueios_mutex());
  return bloqueios().size();
}

}  // namespace detail

}  // namespace quorvel::auth
