#include "auth/refusal_tally.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/login_guard.hpp"
#include "common/text.hpp"
#include "db/error_text.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"

namespace quorvel::auth {

namespace {

// One row of a minute: the address it names ("" for the shared row, and
// its hash), the row written so far, whether it changed since, and its
// writer: the one given with the latest refusal of its own address (of one
// of its addresses, for the shared row), so that what a writer adds to the
// row (a request's agent, a reason) is that address's own.
struct LinhaDeRecusas {
  std::string ip;
  std::size_t chave = 0;
  std::optional<long long> id;
  bool pendente = false;
  GravarRecusas gravar;
};

// How many tries of one address the minute counted, and the named row that
// holds them (-1: the shared row).
struct TentativasDoEndereco {
  long long tentativas = 0;
  int linha = -1;
};

// One minute of a tally: its addresses told apart (by a hash of the counted
// address), the named rows and the shared one, and the writer.
struct MinutoDeRecusas {
  double inicio = 0;
  std::unordered_map<std::size_t, TentativasDoEndereco> enderecos;
  std::vector<LinhaDeRecusas> nomeadas;
  LinhaDeRecusas compartilhada;
  long long tentativas_compartilhadas = 0;
  bool mais_enderecos = false;
  bool gravando = false;
};

bool tem_pendente(const MinutoDeRecusas& m) {
  return m.compartilhada.pendente ||
         std::any_of(m.nomeadas.begin(), m.nomeadas.end(), [](const LinhaDeRecusas& l) { return l.pendente; });
}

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

void somar_compartilhada(MinutoDeRecusas& m, long long tentativas) {
  m.tentativas_compartilhadas += tentativas;
  m.compartilhada.pendente = true;
}

// An address of the shared row with more tries than the named row with the
// fewest takes that row's place, with its own writer; the other's tries go
// to the shared row, with the other's writer.
void promover(MinutoDeRecusas& m, const std::string& ip, std::size_t chave, TentativasDoEndereco& atual,
              const GravarRecusas& gravar) {
  if (ip.empty() || m.nomeadas.empty()) return;
  const auto tentativas_de = [&](const LinhaDeRecusas& l) { return m.enderecos.at(l.chave).tentativas; };
  auto menor = std::min_element(m.nomeadas.begin(), m.nomeadas.end(),
                                [&](const auto& a, const auto& b) { return tentativas_de(a) < tentativas_de(b); });
  TentativasDoEndereco& saindo = m.enderecos.at(menor->chave);
  if (atual.tentativas <= saindo.tentativas) return;
  somar_compartilhada(m, saindo.tentativas - atual.tentativas);
  atual.linha = saindo.linha;
  saindo.linha = -1;
  m.compartilhada.gravar = menor->gravar;
  menor->ip = ip;
  menor->chave = chave;
  menor->pendente = true;
  menor->gravar = gravar;
}

// Counts a refusal from `endereco` in its row, whose writer `gravar` becomes.
void somar_recusa(MinutoDeRecusas& m, const std::string& endereco, const GravarRecusas& gravar) {
  const std::string ip = address_key(common::strip(endereco));
  const std::size_t chave = std::hash<std::string>{}(ip);
  auto it = m.enderecos.find(chave);
  if (it == m.enderecos.end()) {
    if (m.enderecos.size() >= ENDERECOS_CONTADOS) {
      m.mais_enderecos = true;
      somar_compartilhada(m, 1);
      m.compartilhada.gravar = gravar;
      return;
    }
    it = m.enderecos.emplace(chave, TentativasDoEndereco{}).first;
  }
  TentativasDoEndereco& atual = it->second;
  atual.tentativas += 1;
  if (atual.linha >= 0) {
    m.nomeadas[atual.linha].pendente = true;
    m.nomeadas[atual.linha].gravar = gravar;
  } else if (!ip.empty() && m.nomeadas.size() < ENDERECOS_NOMEADOS) {
    atual.linha = static_cast<int>(m.nomeadas.size());
    m.nomeadas.push_back({ip, chave, std::nullopt, true, gravar});
  } else {
    somar_compartilhada(m, 1);
    m.compartilhada.gravar = gravar;
    promover(m, ip, chave, atual, gravar);
  }
}

// What row `linha` (-1: the shared one) holds now.
RecusasDoMinuto foto_da_linha(const MinutoDeRecusas& m, int linha) {
  if (linha >= 0) {
    const LinhaDeRecusas& l = m.nomeadas[linha];
    return {m.enderecos.at(l.chave).tentativas, 1, false, l.ip};
  }
  const auto enderecos = static_cast<long long>(m.enderecos.size() - m.nomeadas.size());
  return {m.tentativas_compartilhadas, enderecos, m.mais_enderecos, ""};
}

LinhaDeRecusas& linha_de(MinutoDeRecusas& m, int linha) { return linha >= 0 ? m.nomeadas[linha] : m.compartilhada; }

// Writes the minute's rows changed since their last write, once, each by
// its own writer; the caller is the minute's one writer. What was counted
// meanwhile is left to the next refusal or to the tally's flusher, so no
// caller is held by a flood that goes on.
void gravar_minuto(const std::shared_ptr<MinutoDeRecusas>& m) {
  struct Escrita {
    int linha;
    RecusasDoMinuto foto;
    std::optional<long long> id;
    GravarRecusas gravar;
  };
  std::vector<Escrita> escritas;
  {
    std::lock_guard lock(bloqueios_mutex());
    for (int i = -1; i < static_cast<int>(m->nomeadas.size()); ++i) {
      LinhaDeRecusas& l = linha_de(*m, i);
      if (!l.pendente) continue;
      escritas.push_back({i, foto_da_linha(*m, i), l.id, l.gravar});
      l.pendente = false;
    }
  }
  for (std::size_t e = 0; e < escritas.size(); ++e) {
    long long novo = 0;
    try {
      novo = escritas[e].gravar(escritas[e].foto, escritas[e].id);
    } catch (...) {
      std::lock_guard lock(bloqueios_mutex());
      for (std::size_t r = e; r < escritas.size(); ++r) linha_de(*m, escritas[r].linha).pendente = true;
      m->gravando = false;
      throw;
    }
    std::lock_guard lock(bloqueios_mutex());
    linha_de(*m, escritas[e].linha).id = novo;
  }
  std::lock_guard lock(bloqueios_mutex());
  m->gravando = false;
}

// Writes every minute with refusals not yet written (the tally's flusher,
// and readers that want the counts now); failures are logged.
void descarregar() {
  std::vector<std::shared_ptr<MinutoDeRecusas>> devidos;
  {
    std::lock_guard lock(bloqueios_mutex());
    const auto tomar = [&](const std::shared_ptr<MinutoDeRecusas>& m) {
      if (tem_pendente(*m) && !m->gravando) {
        m->gravando = true;
        devidos.push_back(m);
      }
    };
    for (auto& [chave, m] : bloqueios()) tomar(m);
    auto& antigos = passados();
    std::erase_if(antigos, [](const auto& m) { return !tem_pendente(*m) && !m->gravando; });
    for (const auto& m : antigos) tomar(m);
  }
  for (const auto& m : devidos) {
    try {
      gravar_minuto(m);
    } catch (const std::exception& e) {
      // Written at a later pass; the own database away (or refusing its login) is told once by its outage's notice.
      if (!db::own_database_unavailable(e)) log::warn_with_trace(*log::channel("app.audit"), e, "Contagem de recusas nao gravada agora");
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
        if (velho && (tem_pendente(*i->second) || i->second->gravando)) passados().push_back(i->second);
        i = velho ? mapa.erase(i) : std::next(i);
      }
    }
    auto& atual = mapa[{contexto, codigo}];
    if (!atual || agora_s - atual->inicio >= REFUSAL_MINUTE_S) {
      if (atual && (tem_pendente(*atual) || atual->gravando)) passados().push_back(atual);
      atual = std::make_shared<MinutoDeRecusas>();
      atual->inicio = agora_s;
    }
    somar_recusa(*atual, ip, gravar);
    if (atual->gravando) return;
    atual->gravando = true;
    minuto = atual;
  }
  iniciar_descarga();
  gravar_minuto(minuto);
}

std::string texto_das_recusas(const RecusasDoMinuto& r) {
  std::string out = std::to_string(r.tentativas) + (r.tentativas == 1 ? " tentativa de " : " tentativas de ");
  if (r.mais_enderecos) return out + "mais de " + std::to_string(r.enderecos) + " endereços";
  return out + std::to_string(r.enderecos) + (r.enderecos == 1 ? " endereço" : " endereços");
}

long long gravar_recusas_auditadas(const std::string& acao, Fields campos, const std::string& motivo,
                                   const RecusasDoMinuto& r, std::optional<long long> id) {
  const std::string detalhe = common::cut(motivo, 200) + " · " + texto_das_recusas(r);
  if (id && rewrite_detail(*id, nlohmann::ordered_json(detalhe), r.tentativas, r.ip)) return *id;
  campos.ip = r.ip;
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
