#include "pec/request_queue.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/error_text.hpp"
#include "db/identifiers.hpp"
#include "db/wait_bound.hpp"
#include "pec/log.hpp"
#include "pec/metering.hpp"
#include "pec/pool.hpp"
#include "pec/settings.hpp"
#include "pec/shared_silences.hpp"
#include "platform/join.hpp"
#include "platform/log.hpp"
#include "platform/program_end.hpp"
#include "platform/request_worker.hpp"

namespace quorvel::pec {

namespace {

constexpr int TRABALHADORES_PADRAO = 32;

using Relogio = std::chrono::steady_clock;
// What an open that ran its whole bound may fall short of it (the clock's
// grain, libpq's own reckoning of its connect timeout).
constexpr auto PRAZO_FOLGA = std::chrono::milliseconds(100);
// How long a client that asked for a second place stays a busy client (one
// that may not take the places kept for clients with nothing running, even
// between two of its own requests), and how long a client refused while
// holding none stays one that the others make way for.
constexpr auto JANELA_OCUPADO = std::chrono::seconds(10);
constexpr auto JANELA_SEM_LUGAR = std::chrono::seconds(3);

// What the process remembers of a client's staff asking for places.
struct Pedido {
  std::optional<Relogio::time_point> pediu_mais;  // last asked while holding a place
  std::optional<Relogio::time_point> sem_lugar;   // last refused while holding none
};

struct Fila {
  std::mutex lock;
  std::unordered_map<std::string, int> lugares;  // "c|<module>|<suffix>" and "u|<module>|<login>"
  std::optional<LimitesDaFila> fixos;
  // The process share: places in all, per client ("p|<suffix>" staff,
  // "a|<suffix>" anonymous) and per anonymous address ("e|<address>").
  bool processo_ativo = false;
  std::optional<LimitesDoProcesso> processo_fixo;
  int no_processo = 0;
  int anonimos = 0;
  std::unordered_map<std::string, int> do_processo;
  std::unordered_map<std::string, Pedido> pedidos;  // by staff client key ("p|<suffix>")
  // Places held by each thread, so that a session opened by a thread that
  // holds one takes no second.
  std::unordered_map<std::thread::id, int> por_thread;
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

std::string chave_do_processo(char quem, std::string_view nome) {
  std::string k(1, quem);
  k.append("|").append(nome);
  return k;
}

int contar(const std::unordered_map<std::string, int>& mapa, const std::string& k) {
  auto it = mapa.find(k);
  return it == mapa.end() ? 0 : it->second;
}

int em_uso(const std::string& k) { return contar(F().lugares, k); }

void baixar(std::unordered_map<std::string, int>& mapa, const std::string& k) {
  auto it = mapa.find(k);
  if (it == mapa.end()) return;
  if (--it->second <= 0) mapa.erase(it);
}

void devolver(const std::string& k) { baixar(F().lugares, k); }

// The process bounds in force; the caller holds the lock.
LimitesDoProcesso limites_em_vigor() {
  if (F().processo_fixo) return *F().processo_fixo;
  if (!F().processo_ativo) return {};
  const int trabalhadores = http::running_request_workers();
  return limites_para_trabalhadores(trabalhadores > 0 ? trabalhadores : TRABALHADORES_PADRAO);
}

bool recente(const std::optional<Relogio::time_point>& quando, Relogio::time_point agora, Relogio::duration janela) {
  return quando && agora - *quando < janela;
}

// Forgets what no longer counts; the caller holds the lock.
void esquecer_pedidos_velhos(Relogio::time_point agora) {
  for (auto it = F().pedidos.begin(); it != F().pedidos.end();) {
    Pedido& p = it->second;
    if (!recente(p.pediu_mais, agora, JANELA_OCUPADO)) p.pediu_mais.reset();
    if (!recente(p.sem_lugar, agora, JANELA_SEM_LUGAR)) p.sem_lugar.reset();
    it = p.pediu_mais || p.sem_lugar ? std::next(it) : F().pedidos.erase(it);
  }
}

// The clients whose staff hold or ask for places now, `cliente` among them.
int clientes_ativos(const std::string& cliente) {
  int n = 0;
  for (const auto& [k, lugares] : F().do_processo)
    if (k.rfind("p|", 0) == 0 && lugares > 0) ++n;
  for (const auto& [k, p] : F().pedidos)
    if (contar(F().do_processo, k) == 0) ++n;
  if (contar(F().do_processo, cliente) == 0 && F().pedidos.count(cliente) == 0) ++n;
  return n;
}

// Whether a client other than `cliente` was refused a moment ago holding none
// and still holds none.
bool outro_sem_lugar(const std::string& cliente) {
  for (const auto& [k, p] : F().pedidos)
    if (k != cliente && p.sem_lugar && contar(F().do_processo, k) == 0) return true;
  return false;
}

// Whether the process has a place for a client's staff (key `cliente`); the
// caller holds the lock. Fairness holds while clients come and go between
// their requests:
// - a client holding its fair part of the places (the places over the
//   clients holding or asking for some, at least one) is refused while
//   another client, refused a moment ago, still holds none, so that every
//   busy client gets a place as one frees;
// - the last `reserva` places go only to a client that holds none and has not
//   asked for a second place in the last seconds, so a busy client between
//   two of its requests does not take them and a client with nothing running
//   finds one at once.
bool cabe_para_equipe(const LimitesDoProcesso& l, const std::string& cliente, int livres_depois) {
  const auto agora = Relogio::now();
  esquecer_pedidos_velhos(agora);
  const int do_cliente = contar(F().do_processo, cliente);
  if (do_cliente > 0) F().pedidos[cliente].pediu_mais = agora;
  const auto it = F().pedidos.find(cliente);
  const bool ocupado = it != F().pedidos.end() && it->second.pediu_mais.has_value();
  const int justa = std::max(1, l.lugares / std::max(1, clientes_ativos(cliente)));
  const bool cabe = livres_depois >= 0 && do_cliente < l.por_cliente &&
                    !(do_cliente >= justa && outro_sem_lugar(cliente)) &&
                    (livres_depois >= l.reserva || (do_cliente == 0 && !ocupado));
  if (cabe) {
    if (it != F().pedidos.end()) it->second.sem_lugar.reset();
  } else if (do_cliente == 0) {
    F().pedidos[cliente].sem_lugar = agora;
  }
  return cabe;
}

// Whether the process has a place for the client key `cliente` ("p|" a
// client's staff, "a|" its anonymous callers, whose address key is
// `endereco`); the caller holds the lock. Anonymous callers never take the
// last `reserva` places.
bool cabe_no_processo(const LimitesDoProcesso& l, const std::string& cliente, const std::string* endereco) {
  if (l.lugares <= 0) return true;
  const int livres_depois = l.lugares - F().no_processo - 1;
  if (!endereco) return cabe_para_equipe(l, cliente, livres_depois);
  if (livres_depois < 0) return false;
  if (F().anonimos >= l.anonimos || contar(F().do_processo, cliente) >= l.anonimos_por_cliente) return false;
  if (contar(F().do_processo, *endereco) >= l.anonimos_por_endereco) return false;
  return livres_depois >= l.reserva;
}

// A place of the process taken and given back, counted for its client key,
// its anonymous address key (empty for staff) and the thread that took it;
// the caller holds the lock.
void entrar_no_processo(const std::string& cliente, const std::string& endereco) {
  ++F().no_processo;
  ++F().do_processo[cliente];
  if (!endereco.empty()) {
    ++F().anonimos;
    ++F().do_processo[endereco];
  }
}

void sair_do_processo(const std::string& cliente, const std::string& endereco) {
  --F().no_processo;
  baixar(F().do_processo, cliente);
  if (!endereco.empty()) {
    --F().anonimos;
    baixar(F().do_processo, endereco);
  }
}

void entrar_na_thread() { ++F().por_thread[std::this_thread::get_id()]; }

void sair_da_thread(std::thread::id thread) {
  auto it = F().por_thread.find(thread);
  if (it != F().por_thread.end() && --it->second <= 0) F().por_thread.erase(it);
}

// Whether the calling thread holds a place; the caller holds the lock.
bool thread_tem_lugar() { return F().por_thread.count(std::this_thread::get_id()) > 0; }

// A place of the process share alone (the implicit place of a session).
class LugarDoProcesso {
public:
  explicit LugarDoProcesso(std::string chave) : chave_(std::move(chave)), thread_(std::this_thread::get_id()) {}
  ~LugarDoProcesso() {
    std::lock_guard guard(F().lock);
    sair_do_processo(chave_, "");
    sair_da_thread(thread_);
  }
  LugarDoProcesso(const LugarDoProcesso&) = delete;
  LugarDoProcesso& operator=(const LugarDoProcesso&) = delete;

private:
  std::string chave_;
  std::thread::id thread_;
};

}  // namespace

LimitesDaFila limites_da_fila(std::string_view modulo) {
  {
    std::lock_guard guard(F().lock);
    if (F().fixos) return *F().fixos;
  }
  const int sessoes = limite_do_modulo(modulo);
  return {2 * sessoes, sessoes + 1};
}

LimitesDoProcesso limites_para_trabalhadores(int trabalhadores) {
  const int lugares = std::max(2, trabalhadores / 2);
  LimitesDoProcesso l;
  l.lugares = lugares;
  l.reserva = std::max(1, lugares / 4);
  l.por_cliente = std::max(1, lugares * 3 / 8);
  l.anonimos = std::max(1, lugares / 2);
  l.anonimos_por_cliente = std::max(1, lugares / 4);
  l.anonimos_por_endereco = 2;
  return l;
}

void ativar_limites_do_processo() {
  std::lock_guard guard(F().lock);
  F().processo_ativo = true;
}

LimitesDoProcesso limites_do_processo() {
  std::lock_guard guard(F().lock);
  return limites_em_vigor();
}

namespace {

// The clients whose PEC is known silent, by label.
struct Calado {
  db::DbError falha;
  std::string impressao;  // the connection it was met on (empty: any)
  SondaDoPec sonda;
  Relogio::time_point desde;
  bool de_outro = false;  // learned from another process of the program
};

// A client's PEC as the asks that find its places held try it.
struct Pulso {
  SondaDoPec sonda;
  std::string impressao;
  bool sondando = false;
  std::optional<Relogio::time_point> respondeu;  // the last try that found it answering
};

struct Calados {
  std::mutex lock;
  std::unordered_map<std::string, Calado> por_cliente;
  // Clients an open or a try found unanswered inside a bound shorter than
  // the PEC's own, each tried once by the watch within that bound.
  std::unordered_map<std::string, Calado> suspeitos;
  // Opens under way, by client label: when each began.
  std::unordered_map<std::string, std::multiset<Relogio::time_point>> abrindo;
  // How each client's PEC is tried by an ask that must tell whether it
  // answers, and what the last try found; `pulsou` wakes the asks waiting
  // for a try under way.
  std::unordered_map<std::string, Pulso> pulsos;
  std::condition_variable pulsou;
  // The watch: started by the first PEC known silent, it leaves once none
  // is; stopped and waited for at exit.
  std::condition_variable acordar;
  bool parar = false;
  bool vigia_viva = false;
  pid_t vigia_pid = 0;
  std::thread vigia;
};

// Never destroyed: requests may still end their opens while statics go.
Calados& C() {
  static Calados* c = new Calados();
  return *c;
}

bool vigia_parando() {
  std::lock_guard guard(C().lock);
  return C().parar;
}

// The end of a silence: its line, with how long it lasted, and the other
// processes told; the caller holds the lock.
void terminar_calado(const std::string& sufixo, bool respondeu) {
  auto it = C().por_cliente.find(sufixo);
  if (it == C().por_cliente.end()) return;
  const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(Relogio::now() - it->second.desde).count();
  C().por_cliente.erase(it);
  retirar_silencio(sufixo);
  if (respondeu) {
    log()->info("e-SUS APS do cliente {} respondeu de novo apos {} s sem resposta; as consultas voltam a ele.",
                sufixo, segundos);
  } else {
    log()->info("e-SUS APS do cliente {} sem resposta por {} s agora recusa a conexao de outro modo; a proxima "
                "consulta o diz.",
                sufixo, segundos);
  }
}

// The changes of the shared table this process has read.
std::atomic<std::uint64_t>& mudancas_lidas() {
  static auto* lidas = new std::atomic<std::uint64_t>(0);
  return *lidas;
}

// What the other processes of the program found since this one last
// looked: a silence one of them placed is known here too (its begin told
// once, naming whence), and one learned so that none holds any more has
// ended there. Costs one read of a counter while nothing changed; the
// caller holds the lock.
void ler_os_outros_processos() {
  const std::uint64_t agora = mudancas_dos_silencios();
  if (agora == mudancas_lidas().load(std::memory_order_acquire)) return;
  mudancas_lidas().store(agora, std::memory_order_release);
  const auto publicados = silencios_publicados();
  const pid_t eu = ::getpid();
  for (const auto& p : publicados) {
    if (p.processo == eu || C().por_cliente.count(p.sufixo)) continue;
    db::DbError falha(p.texto, p.sqlstate, db::Origin::pec, false, p.sem_resposta, p.alcancado);
    C().por_cliente.emplace(p.sufixo, Calado{falha, p.impressao, {}, Relogio::now(), true});
    log()->warn("e-SUS APS do cliente {} nao responde, como outro processo do programa achou: cada consulta a ele e "
                "recusada na hora. Primeira falha: {}",
                p.sufixo, log::safe(p.texto));
  }
  for (auto it = C().por_cliente.begin(); it != C().por_cliente.end();) {
    const bool segue = !it->second.de_outro || std::any_of(publicados.begin(), publicados.end(),
                                                          [&](const auto& p) { return p.sufixo == it->first; });
    if (segue) {
      ++it;
      continue;
    }
    log()->info("e-SUS APS do cliente {} respondeu de novo a outro processo do programa; as consultas voltam a ele.",
                it->first);
    it = C().por_cliente.erase(it);
  }
}

// What one try of the watch found.
enum class Achado { respondeu, recusou, calado, nada };

// One try of a client's PEC within the PEC's own bound: silent only when its
// open was left unanswered that whole bound (not one a stop cut short).
Achado tentar_o_pec(const SondaDoPec& sonda) {
  const auto desde = Relogio::now();
  try {
    const db::WaitBound limite(VIGIA_SONDA_S);
    sonda();
    return Achado::respondeu;
  } catch (const db::DbError& e) {
    if (!e.unanswered()) return Achado::recusou;
    const bool inteira = Relogio::now() - desde >= std::chrono::seconds(CONNECT_TIMEOUT_PADRAO) - PRAZO_FOLGA;
    return inteira ? Achado::calado : Achado::nada;
  } catch (...) {
    return Achado::recusou;
  }
}

// The suspected clients tried once each: one left unanswered the PEC's
// whole bound is told silent; one that answered, or refused otherwise, is
// no longer suspected (its next ask tells what it meets).
void tentar_suspeitos() {
  std::vector<std::pair<std::string, Calado>> tentar;
  {
    std::lock_guard guard(C().lock);
    for (const auto& [sufixo, suspeito] : C().suspeitos)
      if (suspeito.sonda) tentar.emplace_back(sufixo, suspeito);
  }
  for (auto& [sufixo, suspeito] : tentar) {
    if (vigia_parando()) return;
    const Achado achado = tentar_o_pec(suspeito.sonda);
    if (achado == Achado::nada) continue;
    {
      std::lock_guard guard(C().lock);
      C().suspeitos.erase(sufixo);
    }
    if (achado == Achado::calado) pec_calou(sufixo, suspeito.falha, suspeito.impressao, suspeito.sonda);
  }
}

// One round of the watch: each silent client tried once, one after the
// other, then each suspected one.
void vigiar_calados() {
  std::vector<std::pair<std::string, SondaDoPec>> tentar;
  {
    std::lock_guard guard(C().lock);
    for (const auto& [sufixo, calado] : C().por_cliente)
      if (calado.sonda) tentar.emplace_back(sufixo, calado.sonda);
  }
  for (auto& [sufixo, sonda] : tentar) {
    if (vigia_parando()) return;
    const Achado achado = tentar_o_pec(sonda);
    if (achado == Achado::calado || achado == Achado::nada) continue;
    std::lock_guard guard(C().lock);
    terminar_calado(sufixo, achado == Achado::respondeu);
  }
  tentar_suspeitos();
}

std::mutex& lock_do_gancho() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<void()>& gancho_ao_deixar() {
  static auto* f = new std::function<void()>();
  return *f;
}

// Whether the watch goes on for another round: it leaves once nothing is
// silent (or at a stop), said in the same hold of the lock as the look, so
// that a client told silent after it finds no watch and starts one.
bool vigia_segue() {
  std::unique_lock lk(C().lock);
  const bool segue = !C().acordar.wait_for(lk, VIGIA_PEC, [] { return C().parar; }) &&
                     (!C().por_cliente.empty() || !C().suspeitos.empty());
  if (!segue) C().vigia_viva = false;
  return segue;
}

void laco_da_vigia() {
  pthread_setname_np(pthread_self(), "esus-vigia");
  while (vigia_segue()) {
    try {
      vigiar_calados();
    } catch (...) {
      // The next round tries again.
    }
  }
  std::function<void()> gancho;
  {
    std::lock_guard guard(lock_do_gancho());
    gancho = gancho_ao_deixar();
  }
  if (gancho) gancho();
}

// At exit: the watch leaves its wait, a try in hand within VIGIA_SONDA_S.
void parar_vigia_ao_sair() {
  std::thread fio;
  {
    std::lock_guard guard(C().lock);
    C().parar = true;
    if (C().vigia_pid == ::getpid()) fio = std::move(C().vigia);
  }
  C().acordar.notify_all();
  platform::join_unless_own(fio);
}

// Starts the watch unless it runs; the caller holds the lock.
void garantir_vigia() {
  if (C().parar) return;
  const pid_t eu = ::getpid();
  if (C().vigia_viva && C().vigia_pid == eu) return;
  if (C().vigia_pid != eu) {
    // A forked copy has the parent's thread as an object only.
    (void)new (&C().vigia) std::thread();
  } else {
    platform::join_unless_own(C().vigia);  // one that left once nothing was silent
  }
  static std::once_flag saida;
  std::call_once(saida, [] {
    log();
    platform::at_program_end("a vigia do e-SUS calado", parar_vigia_ao_sair);
  });
  C().vigia_viva = true;
  C().vigia_pid = eu;
  try {
    C().vigia = std::thread(laco_da_vigia);
  } catch (...) {
    C().vigia_viva = false;
  }
}

// An open under way, given back when it ends.
class Abrindo {
public:
  explicit Abrindo(std::string sufixo) : sufixo_(std::move(sufixo)), desde_(Relogio::now()) {
    std::lock_guard guard(C().lock);
    C().abrindo[sufixo_].insert(desde_);
  }
  ~Abrindo() {
    std::lock_guard guard(C().lock);
    auto it = C().abrindo.find(sufixo_);
    if (it == C().abrindo.end()) return;
    if (auto at = it->second.find(desde_); at != it->second.end()) it->second.erase(at);
    if (it->second.empty()) C().abrindo.erase(it);
  }
  Abrindo(const Abrindo&) = delete;
  Abrindo& operator=(const Abrindo&) = delete;

private:
  std::string sufixo_;
  Relogio::time_point desde_;
};

// The refusal of a full queue. While the process tells the own database
// away, the places are held by asks waiting on it: that is the cause told,
// not the PEC's load; and so while the client's PEC is known silent, or
// (`segura`: the client holds places) its PEC found not answering
// (pec_sem_resposta). An open merely under way a while tells nothing: a
// PEC slow to open is busy, not silent.
[[noreturn]] void recusar_cheio(const std::string& sufixo, std::string_view mensagem, bool segura) {
  if (db::own_database_outage().away()) throw EsusOcupado(db::BANCO_PROPRIO_INACESSIVEL);
  if (auto calado = pec_calado(sufixo)) throw PecNaoResponde(texto_do_pec_calado(*calado));
  if (segura) {
    if (auto texto = pec_sem_resposta(sufixo)) throw PecNaoResponde(*texto);
  }
  throw EsusOcupado(mensagem);
}

// Whether the client `processo` (its key in the process count) or its
// module queue `cliente` holds places; the caller holds the lock.
bool cliente_segura(const std::string& cliente, const std::string& processo) {
  return em_uso(cliente) > 0 || contar(F().do_processo, processo) > 0;
}

// One try of the client's PEC by an ask: the failure that tells it silent
// (a new session left unanswered the PEC's whole connect bound), none when
// it opened or failed otherwise; `abriu` set when it opened, `cortada` the
// failure of a try left unanswered inside a shorter bound (the ask's
// deadline), which tells nothing yet.
std::optional<db::DbError> sondar(const SondaDoPec& sonda, bool& abriu, std::optional<db::DbError>& cortada) {
  const auto desde = Relogio::now();
  try {
    const db::WaitBound limite{SONDA_DA_FILA_S + std::chrono::seconds(1)};
    sonda();
    abriu = true;
  } catch (const db::DbError& e) {
    if (e.unanswered() && Relogio::now() - desde >= SONDA_DA_FILA_S - PRAZO_FOLGA) return e;
    if (e.unanswered()) cortada = e;
  } catch (...) {
    // Refused otherwise: the asks holding the places meet and tell that.
  }
  return std::nullopt;
}

}  // namespace

void pec_calou(std::string_view sufixo, const db::DbError& falha, std::string_view impressao, SondaDoPec sonda) {
  std::lock_guard guard(C().lock);
  C().suspeitos.erase(std::string(sufixo));
  auto it = C().por_cliente.find(std::string(sufixo));
  if (it == C().por_cliente.end()) {
    it = C().por_cliente
             .emplace(std::string(sufixo), Calado{falha, std::string(impressao), std::move(sonda), Relogio::now()})
             .first;
    log()->warn("e-SUS APS do cliente {} nao responde: cada consulta a ele e recusada na hora enquanto uma "
                "sonda por vez procura a volta. Primeira falha: {}",
                it->first, log::safe(falha.what()));
    // The other processes of the program are told it too.
    publicar_silencio(SilencioCompartilhado{it->first, std::string(impressao), falha.what(), falha.sqlstate(),
                                            falha.reached(), falha.unanswered(), ::getpid()});
  } else {
    it->second.falha = falha;
    if (it->second.impressao != impressao || !it->second.sonda) {
      it->second.impressao = std::string(impressao);
      it->second.sonda = std::move(sonda);
    }
  }
  if (it->second.sonda) garantir_vigia();
}

void pec_talvez_calado(std::string_view sufixo_v, const db::DbError& falha, std::string_view impressao,
                       SondaDoPec sonda) {
  if (!sonda) return;
  const std::string sufixo(sufixo_v);
  std::lock_guard guard(C().lock);
  if (C().por_cliente.count(sufixo)) return;
  C().suspeitos.insert_or_assign(sufixo, Calado{falha, std::string(impressao), std::move(sonda), Relogio::now()});
  garantir_vigia();
}

void vigiar_tambem(std::string_view sufixo_v, std::string_view impressao, const std::function<SondaDoPec()>& sonda) {
  const std::string sufixo(sufixo_v);
  {
    std::lock_guard guard(C().lock);
    const auto it = C().por_cliente.find(sufixo);
    if (it == C().por_cliente.end() || it->second.sonda) return;
  }
  SondaDoPec feita = sonda();
  std::lock_guard guard(C().lock);
  const auto it = C().por_cliente.find(sufixo);
  if (it == C().por_cliente.end() || it->second.sonda) return;
  it->second.sonda = std::move(feita);
  if (it->second.impressao.empty()) it->second.impressao = std::string(impressao);
  garantir_vigia();
}

void pec_respondeu(std::string_view sufixo) {
  std::lock_guard guard(C().lock);
  C().suspeitos.erase(std::string(sufixo));
  if (C().por_cliente.empty()) return;
  terminar_calado(std::string(sufixo), true);
}

std::optional<db::DbError> pec_calado(std::string_view sufixo) {
  std::lock_guard guard(C().lock);
  ler_os_outros_processos();
  if (C().por_cliente.empty()) return std::nullopt;
  auto it = C().por_cliente.find(std::string(sufixo));
  if (it == C().por_cliente.end()) return std::nullopt;
  return it->second.falha;
}

std::optional<db::DbError> pec_calado_em(std::string_view sufixo, std::string_view impressao) {
  std::lock_guard guard(C().lock);
  ler_os_outros_processos();
  if (C().por_cliente.empty()) return std::nullopt;
  auto it = C().por_cliente.find(std::string(sufixo));
  if (it == C().por_cliente.end()) return std::nullopt;
  if (!it->second.impressao.empty() && it->second.impressao != impressao) return std::nullopt;
  return it->second.falha;
}

std::string texto_do_pec_calado(const db::DbError& falha) {
  return db::pec_cause_text(falha).value_or(std::string(db::PEC_SEM_RESPOSTA));
}

std::shared_ptr<void> abrindo_no_pec(std::string_view sufixo) { return std::make_shared<Abrindo>(std::string(sufixo)); }

bool abertura_sem_resposta(std::string_view sufixo) {
  std::lock_guard guard(C().lock);
  auto it = C().abrindo.find(std::string(sufixo));
  return it != C().abrindo.end() && !it->second.empty() &&
         Relogio::now() - *it->second.begin() >= ABERTURA_SEM_RESPOSTA;
}

void sonda_do_cliente(std::string_view sufixo, std::string_view impressao, SondaDoPec sonda) {
  std::lock_guard guard(C().lock);
  Pulso& p = C().pulsos[std::string(sufixo)];
  p.sonda = std::move(sonda);
  p.impressao = std::string(impressao);
}

std::optional<std::string> pec_sem_resposta(std::string_view sufixo_v) {
  const std::string sufixo(sufixo_v);
  if (auto calado = pec_calado(sufixo)) return texto_do_pec_calado(*calado);
  SondaDoPec sonda;
  std::string impressao;
  {
    std::unique_lock lk(C().lock);
    auto it = C().pulsos.find(sufixo);
    if (it == C().pulsos.end() || !it->second.sonda) return std::nullopt;
    if (it->second.respondeu && Relogio::now() - *it->second.respondeu < PULSO_VALE) return std::nullopt;
    if (it->second.sondando) {
      // Another ask's try under way: what it finds serves this one too.
      auto ate = Relogio::now() + SONDA_DA_FILA_S + std::chrono::seconds(2);
      if (const auto prazo = db::wait_deadline(db::Origin::pec)) ate = std::min(ate, *prazo);
      C().pulsou.wait_until(lk, ate, [&] { return !C().pulsos[sufixo].sondando; });
      auto calado = C().por_cliente.find(sufixo);
      if (calado == C().por_cliente.end()) return std::nullopt;
      return texto_do_pec_calado(calado->second.falha);
    }
    it->second.sondando = true;
    sonda = it->second.sonda;
    impressao = it->second.impressao;
  }
  bool abriu = false;
  std::optional<db::DbError> cortada;
  const auto calou = sondar(sonda, abriu, cortada);
  if (calou) pec_calou(sufixo, *calou, impressao, sonda);
  if (cortada) pec_talvez_calado(sufixo, *cortada, impressao, sonda);
  {
    std::lock_guard guard(C().lock);
    Pulso& p = C().pulsos[sufixo];
    p.sondando = false;
    if (abriu) p.respondeu = Relogio::now();
  }
  C().pulsou.notify_all();
  if (calou) return texto_do_pec_calado(*calou);
  // Known silent meanwhile by another ask, which ended this try too.
  if (auto calado = pec_calado(sufixo)) return texto_do_pec_calado(*calado);
  return std::nullopt;
}

LugarNaFila::LugarNaFila(std::string_view base, std::string_view modulo, std::string_view usuario) {
  tomar(base, modulo, usuario, nullptr);
}

LugarNaFila::LugarNaFila(std::string_view base, std::string_view modulo, const Anonimo& anonimo) {
  tomar(base, modulo, "", &anonimo);
}

void LugarNaFila::tomar(std::string_view base, std::string_view modulo, std::string_view usuario,
                        const Anonimo* anonimo) {
  const std::string sufixo = db::safe_base_suffix(base);
  const LimitesDaFila limites = limites_da_fila(modulo);
  const std::string cliente = chave('c', modulo, sufixo);
  const std::string quem = usuario.empty() ? std::string() : chave('u', modulo, usuario);
  const std::string processo = chave_do_processo(anonimo ? 'a' : 'p', sufixo);
  const std::string endereco = anonimo ? chave_do_processo('e', anonimo->endereco) : std::string();
  bool servidor_cheio = false, segura = false;
  {
    std::lock_guard guard(F().lock);
    segura = cliente_segura(cliente, processo);
    const bool cheio = em_uso(cliente) >= limites.por_cliente || (!quem.empty() && em_uso(quem) >= limites.por_usuario);
    const LimitesDoProcesso l = limites_em_vigor();
    servidor_cheio = !cheio && !cabe_no_processo(l, processo, anonimo ? &endereco : nullptr);
    if (!cheio && !servidor_cheio) {
      ++F().lugares[cliente];
      if (!quem.empty()) ++F().lugares[quem];
      cliente_ = cliente;
      usuario_ = quem;
      if (l.lugares > 0) {
        entrar_no_processo(processo, endereco);
        processo_ = processo;
        endereco_ = endereco;
      }
      entrar_na_thread();
      thread_ = std::this_thread::get_id();
    }
  }
  if (cliente_.empty()) {
    if (servidor_cheio) {
      _medir(sufixo, modulo, {{"recusas_servidor", 1}});
      recusar_cheio(sufixo, MENSAGEM_SERVIDOR_OCUPADO, segura);
    }
    _medir(sufixo, modulo, {{"recusas_fila", 1}});
    recusar_cheio(sufixo, MENSAGEM_OCUPADO, segura);
  }
}

LugarNaFila::~LugarNaFila() {
  std::lock_guard guard(F().lock);
  devolver(cliente_);
  if (!usuario_.empty()) devolver(usuario_);
  if (!processo_.empty()) sair_do_processo(processo_, endereco_);
  if (!cliente_.empty()) sair_da_thread(thread_);
}

std::shared_ptr<LugarNaFila> tomar_lugar(std::string_view base, std::string_view modulo, std::string_view usuario) {
  return std::make_shared<LugarNaFila>(base, modulo, usuario);
}

std::shared_ptr<LugarNaFila> tomar_lugar_anonimo(std::string_view base, std::string_view modulo,
                                                 std::string_view endereco) {
  return std::make_shared<LugarNaFila>(base, modulo, Anonimo{std::string(endereco)});
}

namespace {
thread_local const std::string* chamada_anonima = nullptr;
}  // namespace

ChamadaAnonima::ChamadaAnonima(std::string endereco) : anterior_(chamada_anonima), endereco_(std::move(endereco)) {
  chamada_anonima = &endereco_;
}

ChamadaAnonima::~ChamadaAnonima() { chamada_anonima = anterior_; }

std::shared_ptr<void> _lugar_implicito(std::string_view base, std::string_view modulo) {
  if (chamada_anonima) {
    {
      std::lock_guard guard(F().lock);
      if (thread_tem_lugar()) return nullptr;
    }
    return tomar_lugar_anonimo(base, modulo, *chamada_anonima);
  }
  if (!http::on_request_worker()) return nullptr;
  const std::string sufixo = db::safe_base_suffix(base);
  const std::string processo = chave_do_processo('p', sufixo);
  bool segura = false;
  {
    std::lock_guard guard(F().lock);
    const LimitesDoProcesso l = limites_em_vigor();
    if (l.lugares <= 0 || thread_tem_lugar()) return nullptr;
    if (cabe_no_processo(l, processo, nullptr)) {
      entrar_no_processo(processo, "");
      entrar_na_thread();
      return std::make_shared<LugarDoProcesso>(processo);
    }
    segura = contar(F().do_processo, processo) > 0;
  }
  _medir(sufixo, modulo, {{"recusas_servidor", 1}});
  recusar_cheio(sufixo, MENSAGEM_SERVIDOR_OCUPADO, segura);
}

namespace detail {

void _esquecer_pecs_calados() {
  std::lock_guard guard(C().lock);
  _esvaziar_silencios_compartilhados();
  mudancas_lidas().store(mudancas_dos_silencios());
  C().por_cliente.clear();
  C().suspeitos.clear();
  for (auto& [sufixo, pulso] : C().pulsos) pulso.respondeu.reset();
}

bool _vigia_ativa() {
  std::lock_guard guard(C().lock);
  return C().vigia_viva && C().vigia_pid == ::getpid();
}

void _ao_deixar_a_vigia(std::function<void()> gancho) {
  std::lock_guard guard(lock_do_gancho());
  gancho_ao_deixar() = std::move(gancho);
}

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

int _lugares_do_processo() {
  std::lock_guard guard(F().lock);
  return F().no_processo;
}

int _lugares_do_processo_do_cliente(std::string_view base) {
  const std::string k = chave_do_processo('p', db::safe_base_suffix(base));
  std::lock_guard guard(F().lock);
  return contar(F().do_processo, k);
}

int _lugares_anonimos_do_cliente(std::string_view base) {
  const std::string k = chave_do_processo('a', db::safe_base_suffix(base));
  std::lock_guard guard(F().lock);
  return contar(F().do_processo, k);
}

void _definir_limites_do_processo(std::optional<LimitesDoProcesso> limites) {
  std::lock_guard guard(F().lock);
  F().processo_fixo = limites;
  F().pedidos.clear();
}

void _desativar_limites_do_processo() {
  std::lock_guard guard(F().lock);
  F().processo_ativo = false;
}

}  // namespace detail

}  // namespace quorvel::pec
