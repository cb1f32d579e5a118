#include "pec/pool.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "db/error.hpp"
#include "db/error_text.hpp"
#include "db/wait_bound.hpp"
#include "pec/borrowed_connection.hpp"
#include "pec/clock.hpp"
#include "pec/connect_params.hpp"
#include "pec/log.hpp"
#include "platform/join.hpp"
#include "platform/log.hpp"
#include "platform/program_end.hpp"
#include "pec/metering.hpp"
#include "pec/request_queue.hpp"
#include "pec/settings.hpp"
#include "pec/silent_waits.hpp"

namespace quorvel::pec {

namespace {

// ---------------------------------------------------------------- pool records

struct Ociosa {
  std::unique_ptr<ConexaoPec> conexao;
  double desde;
  std::optional<int> timeout_ms;
};

// Borrowers of one module waiting for room in a pool.
struct Espera {
  std::condition_variable cond;
  int esperando = 0;
};

struct Cliente {
  // The client lock. Nothing here re-enters it, so a plain mutex serves.
  std::mutex mtx;
  std::atomic<bool> registrado{true};  // false once maintenance dropped it from the registry
  std::list<std::pair<std::string, Espera>> esperas;
  std::atomic<int> total{0};
  std::vector<std::pair<std::string, int>> emprestadas;
  std::list<std::pair<std::string, std::deque<Ociosa>>> ociosas;

  int& emprestadas_de(const std::string& modulo) {
    for (auto& [m, n] : emprestadas)
      if (m == modulo) return n;
    emprestadas.emplace_back(modulo, 0);
    return emprestadas.back().second;
  }
  std::deque<Ociosa>& ociosas_de(const std::string& modulo) {
    for (auto& [m, l] : ociosas)
      if (m == modulo) return l;
    ociosas.emplace_back(modulo, std::deque<Ociosa>{});
    return ociosas.back().second;
  }
  Espera& espera_de(const std::string& modulo) {
    for (auto& [m, e] : esperas)
      if (m == modulo) return e;
    esperas.emplace_back(std::piecewise_construct, std::forward_as_tuple(modulo), std::forward_as_tuple());
    return esperas.back().second;
  }
  // Wakes every waiter (room was freed or the pool changed).
  void acordar_todos() {
    for (auto& [m, e] : esperas)
      if (e.esperando) e.cond.notify_all();
  }
  void baixar_total() {
    int t = total.load();
    total.store(t > 0 ? t - 1 : 0);
  }
};

struct Estado {
  std::shared_mutex clientes_lock;
  std::map<ChavePool, std::shared_ptr<Cliente>> clientes;

  std::mutex flush_lock;  // serialises the start of the maintenance thread
  std::atomic<bool> flush_vivo{false};
  std::thread manutencao;  // kept (under flush_lock) so that the stop waits for it

  // The process is ending: the maintenance thread leaves its wait (and
  // never starts another pass), so that no pass logs or writes while the
  // process's objects are torn down.
  std::mutex parada_lock;
  std::condition_variable parada_cv;
  bool parar = false;
  bool passar_agora = false;  // a pass asked before its interval (tests only)
};


// A forked copy inherits the maintenance thread as an object, never as a
// thread: it forgets the parent's (which it could never join) and its first
// metered event starts one of its own. The locks are held over the fork so
// that the copy gets them free, the condition variable made anew.
void esquecer_manutencao_do_pai(Estado& e) {
  new (&e.manutencao) std::thread();
  e.flush_vivo.store(false);
  e.parar = false;
  e.passar_agora = false;
  new (&e.parada_cv) std::condition_variable();
  e.parada_lock.unlock();
  e.flush_lock.unlock();
}

// Never destroyed: the maintenance thread and the exit hook outlive statics.
Estado& E() {
  static Estado* const e = [] {
    auto* feito = new Estado();
    ::pthread_atfork(
        [] {
          E().flush_lock.lock();
          E().parada_lock.lock();
        },
        [] {
          E().parada_lock.unlock();
          E().flush_lock.unlock();
        },
        [] { esquecer_manutencao_do_pai(E()); });
    return feito;
  }();
  return *e;
}

// The process is ending: a pass in hand leaves at its next step.
bool parando() {
  std::lock_guard lk(E().parada_lock);
  return E().parar;
}

std::shared_ptr<Cliente> _cliente(const ChavePool& chave) {
  // Each thread remembers the records it used while they stay registered.
  thread_local std::map<ChavePool, std::shared_ptr<Cliente>> vistos;
  if (auto it = vistos.find(chave); it != vistos.end()) {
    if (it->second->registrado.load()) return it->second;
    vistos.erase(it);
  }
  std::shared_ptr<Cliente> c;
  {
    std::shared_lock lk(E().clientes_lock);
    auto it = E().clientes.find(chave);
    if (it != E().clientes.end()) c = it->second;
  }
  if (!c) {
    std::unique_lock lk(E().clientes_lock);
    auto& r = E().clientes[chave];
    if (!r) r = std::make_shared<Cliente>();
    c = r;
  }
  vistos[chave] = c;
  return c;
}

// safe_base_suffix, remembered per thread.
std::string sufixo_de(std::string_view base) {
  thread_local std::unordered_map<std::string, std::string> memo;
  std::string b(base);
  if (auto it = memo.find(b); it != memo.end()) return it->second;
  std::string s = db::safe_base_suffix(base);
  if (memo.size() > 256) memo.clear();
  memo.emplace(std::move(b), s);
  return s;
}

void _fechar(std::unique_ptr<ConexaoPec>& c) {
  if (!c) return;
  try {
    c->close();
  } catch (...) {
    // A failing close of a session that is being thrown away adds nothing.
  }
  c.reset();
}

void fechar_todas(std::vector<std::unique_ptr<ConexaoPec>>& lista) {
  for (auto& c : lista) _fechar(c);
  lista.clear();
}

// Takes the idle sessions `sai` names out of every module's list of the
// client (under its lock), each leaving its place.
template <class Sai>
std::vector<std::unique_ptr<ConexaoPec>> _retirar_ociosas(Cliente& cliente, Sai&& sai) {
  std::vector<std::unique_ptr<ConexaoPec>> fora;
  for (auto& [modulo, lista] : cliente.ociosas) {
    if (std::none_of(lista.begin(), lista.end(), sai)) continue;
    std::deque<Ociosa> ficam;
    for (auto& o : lista) {
      if (sai(o)) {
        fora.push_back(std::move(o.conexao));
        cliente.baixar_total();
      } else {
        ficam.push_back(std::move(o));
      }
    }
    lista = std::move(ficam);
  }
  return fora;
}

std::vector<std::unique_ptr<ConexaoPec>> _podar_cliente(Cliente& cliente, double agora) {
  return _retirar_ociosas(cliente, [agora](const Ociosa& o) {
    return !o.conexao || agora - o.desde > OCIOSA_FECHAR_S || o.conexao->closed();
  });
}

// Whether the server ended an idle session (a restart, a terminated
// backend): its farewell and the end of the stream wait on the socket, and
// are read without waiting. A session the server has nothing to say on
// costs one poll, no round trip.
bool encerrada_pelo_servidor(ConexaoPec& c) {
  if (c.closed()) return true;
  pg_conn* n = c.db().native();
  const int fd = PQsocket(n);
  if (fd < 0) return true;
  // The farewell, then the end: a few reads at most.
  for (int leitura = 0; leitura < 4; ++leitura) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (PQconsumeInput(n) == 0) return true;
    (void)PQisBusy(n);  // what an idle session is told is taken as a notice
    if (PQstatus(n) == CONNECTION_BAD) return true;
  }
  return false;
}

// Drops the client's idle sessions that the server ended: a restart ends
// them all, and each would otherwise be found by a borrow of its own.
// `achadas`: the sessions found so ended that led here (told in the same line).
void descartar_encerradas(Cliente& cliente, std::size_t achadas) {
  std::vector<std::unique_ptr<ConexaoPec>> fora;
  {
    std::lock_guard lk(cliente.mtx);
    fora = _retirar_ociosas(cliente, [](const Ociosa& o) { return !o.conexao || encerrada_pelo_servidor(*o.conexao); });
    if (!fora.empty()) cliente.acordar_todos();
  }
  log()->info("{} conexão(ões) e-SUS encerrada(s) pelo servidor descartada(s).", achadas + fora.size());
  fechar_todas(fora);
}

std::unique_ptr<ConexaoPec> _mais_antiga_de_outro_modulo(Cliente& cliente, const std::string& modulo) {
  std::deque<Ociosa>* escolhida = nullptr;
  for (auto& [m, lista] : cliente.ociosas) {
    if (m == modulo || lista.empty()) continue;
    if (!escolhida || lista.front().desde < escolhida->front().desde) escolhida = &lista;
  }
  if (!escolhida) return nullptr;
  auto c = std::move(escolhida->front().conexao);
  escolhida->pop_front();
  return c;
}

// A PEC known silent on this connection: told at once in its failure's
// words, with no trace (its begin line told it).
void recusar_se_calado(const std::string& sufixo, const std::string& impressao, const std::string& modulo,
                       const std::function<SondaDoPec()>& sonda) {
  if (const auto calado = pec_calado_em(sufixo, impressao)) {
    vigiar_tambem(sufixo, impressao, sonda);
    _medir(sufixo, modulo, {{"recusas_pool", 1}});
    throw PecNaoResponde(texto_do_pec_calado(*calado));
  }
}

bool _vivo(ConexaoPec& c, const std::string& base, const std::string& impressao, const SondaDoPec& sonda) {
  const double t0 = _agora();
  try {
    if (c.closed()) return false;
    // Within its own short bound (and the caller's, when that ends sooner).
    const db::WaitBound probe{std::chrono::seconds(SONDA_OCIOSA_S)};
    Cursor cur = c.cursor();
    cur.execute("SELECT 1");
    cur.fetchone();
    if (c.db().in_transaction()) c.rollback();
    pec_respondeu(base);
    return true;
  } catch (const db::DbError& e) {
    if (e.unanswered()) {
      log()->warn("Conexao ociosa do e-SUS nao respondeu a sonda em {} s; descartada.", SONDA_OCIOSA_S);
      // A bound this short tells nothing of the PEC itself (a slow link, a
      // held table): the session is dropped, the ask opens a new one within
      // the PEC's own connect bound, and the watch finds out meanwhile.
      if (_agora() - t0 >= SONDA_OCIOSA_S - 0.1) pec_talvez_calado(base, e, impressao, sonda);
    }
    return false;
  } catch (...) {
    return false;
  }
}

// The session's own statement timeout; a statement's shorter bound under a
// deadline is its transaction's alone (db::Connection), so the session given
// back keeps this one. A session whose timeout a borrower changed by a
// statement of its own (the connection no longer knows it) gets it again.
std::optional<int> _ajustar_timeout(ConexaoPec& c, std::optional<int> aplicado, std::optional<int> desejado) {
  if (!desejado || !c.autocommit()) return aplicado;
  if (desejado == aplicado && c.db().known_statement_timeout() == aplicado) return aplicado;
  c.db().set_statement_timeout(*desejado, db::Connection::TimeoutScope::session);
  return *desejado;
}

// Whether the server holds the session read-only. PostgreSQL 14 and later
// report the setting with every change; older servers are asked.
bool confirmar_somente_leitura(ConexaoPec& c) {
  if (const char* v = PQparameterStatus(c.db().native(), "default_transaction_read_only")) {
    return std::strcmp(v, "on") == 0;
  }
  try {
    Cursor cur = c.cursor();
    cur.execute("SHOW default_transaction_read_only");
    auto row = cur.fetchone();
    bool on = row && row->begin() != row->end() && texto(row->begin().value()) == "on";
    if (c.db().in_transaction()) c.rollback();
    return on;
  } catch (...) {
    return false;
  }
}

// The keywords of a new session of `kw`: read-only on the server unless
// the caller must write, with its first statement timeout.
db::Keywords keywords_da_sessao(const Registro& kw, bool somente_leitura, int timeout_inicial_ms) {
  db::Keywords k = keywords_de(kw);
  std::string options = "-c statement_timeout=" + std::to_string(timeout_inicial_ms);
  if (somente_leitura) options = "-c default_transaction_read_only=on " + options;
  k["options"] = options;
  k.try_emplace("client_encoding", "UTF8");
  return k;
}

// How a PEC is tried: a new session of the keywords `k`, closed at once,
// given at least the PEC's own connect bound (a try is judged by it).
SondaDoPec sonda_das_chaves(db::Keywords k) {
  const auto dado = k.find("connect_timeout");
  long dado_s = 0;
  if (dado != k.end()) dado_s = std::strtol(dado->second.c_str(), nullptr, 10);
  if (dado_s < CONNECT_TIMEOUT_PADRAO) k["connect_timeout"] = std::to_string(CONNECT_TIMEOUT_PADRAO);
  return [k = std::move(k)] {
    auto c = db::Connection::open(k, db::Origin::pec);
    try {
      c->close();
    } catch (...) {
      // It opened: the PEC answers, whatever its close says.
    }
  };
}

// How the watch tries a silent PEC: a new read-only session on the
// connection `kw`, closed at once.
SondaDoPec sonda_de(const Registro& kw) {
  return sonda_das_chaves(keywords_da_sessao(kw, true, STATEMENT_TIMEOUT_INICIAL_MS));
}

std::unique_ptr<ConexaoPec> _abrir_nova(const Registro& kw, const std::string& base, const std::string& impressao,
                                        const std::string& modulo, bool autocommit, bool somente_leitura = true,
                                        int timeout_inicial_ms = STATEMENT_TIMEOUT_INICIAL_MS) {
  double t0 = _agora();
  const db::Keywords k = keywords_da_sessao(kw, somente_leitura, timeout_inicial_ms);
  const SondaDoPec sonda = sonda_das_chaves(k);
  // The asks that find the client's places held by this one try the PEC so.
  sonda_do_cliente(base, impressao, sonda);
  std::unique_ptr<ConexaoPec> c;
  try {
    const auto abrindo = abrindo_no_pec(base);
    {
      // Ended once the PEC is known silent, wherever that is found.
      const AbrindoSessao seguindo(base, impressao);
      c = std::make_unique<ConexaoPec>(db::Connection::open(k, db::Origin::pec), somente_leitura);
    }
    c->reter_seguida(seguir_sessao(c->db().native(), base, impressao));
    // A statement of it the PEC falls silent under makes the silence known.
    c->db().when_silent([base, impressao, sonda](const db::DbError& e) { pec_calou(base, e, impressao, sonda); });
  } catch (const db::DbError& e) {
    _medir(base, modulo, {{"falhas_conexao", 1}});
    // An open left unanswered the PEC's whole connect bound: the next asks
    // are told at once. One cut sooner (a caller's deadline, a shorter
    // connect timeout of its own) tells nothing yet: the watch tries the PEC
    // within that bound.
    if (e.unanswered()) {
      if (_agora() - t0 >= CONNECT_TIMEOUT_PADRAO - 0.1) pec_calou(base, e, impressao, sonda);
      else pec_talvez_calado(base, e, impressao, sonda);
    }
    throw;
  } catch (...) {
    _medir(base, modulo, {{"falhas_conexao", 1}});
    throw;
  }
  pec_respondeu(base);
  if (somente_leitura && !confirmar_somente_leitura(*c)) {
    _fechar(c);
    _medir(base, modulo, {{"falhas_conexao", 1}});
    throw SomenteLeituraFalhou();
  }
  double ms = (_agora() - t0) * 1000.0;
  _medir(base, modulo, {{"aberturas", 1}, {"conectar_ms_soma", ms}, {"conectar_ms_max", ms}});
  try {
    c->set_autocommit(autocommit);
  } catch (...) {
    // The session is then used in the mode in which it was opened.
  }
  return c;
}

}  // namespace

// ================================================================ refusals

EsusOcupado::EsusOcupado() : quorvel::http::Refusal(std::string(MENSAGEM_OCUPADO), 503) {}
EsusOcupado::EsusOcupado(std::string_view mensagem) : quorvel::http::Refusal(std::string(mensagem), 503) {}
SomenteLeituraFalhou::SomenteLeituraFalhou()
    : common::UserError("A conexão com o e-SUS não pôde ser aberta em modo somente leitura.") {}

// ================================================================ giving back

void Origem::devolver(Emprestada& emp) {
  std::unique_ptr<ConexaoPec> c = std::move(emp._c);
  const double agora = _agora();
  double uso = (agora - emp._inicio) * 1000.0;
  _medir(base, modulo, {{"uso_ms_soma", uso}, {"uso_ms_max", uso}});
  bool saudavel = false;
  try {
    saudavel = c && !emp._quebrada && !c->closed();
    if (saudavel && c->estado_transacao() != EstadoTransacao::ocioso) {
      c->rollback();
      if (c->estado_transacao() != EstadoTransacao::ocioso) saudavel = false;
    }
    // A session switched out of read-only mode never goes back to the pool.
    if (saudavel && !c->readonly()) saudavel = false;
  } catch (...) {
    saudavel = false;
  }
  if (!chave) {
    _fechar(c);
    return;
  }
  // The connection goes back to the record it was lent from; a record that
  // maintenance has meanwhile dropped from the registry only gets its counts.
  auto cliente = registro ? std::static_pointer_cast<Cliente>(registro) : _cliente(*chave);
  bool volta = saudavel && pool_ativo() && cliente->registrado.load();
  {
    std::lock_guard lk(cliente->mtx);
    int& n = cliente->emprestadas_de(modulo);
    n = std::max(0, n - 1);
    if (volta) {
      cliente->ociosas_de(modulo).push_back(Ociosa{std::move(c), agora, emp._aplicado_ms});
    } else {
      cliente->baixar_total();
    }
    // Every waiter runs its loop again: the same module takes the idle
    // connection, another may evict it, and one whose wait is over leaves.
    cliente->acordar_todos();
  }
  if (!volta) _fechar(c);
}

std::unique_ptr<ConexaoPec> Origem::substituir(std::optional<int> timeout_ms, std::optional<int>& aplicado) {
  if (registro) descartar_encerradas(*std::static_pointer_cast<Cliente>(registro), 1);
  auto c = nova();
  aplicado = _ajustar_timeout(*c, std::nullopt, timeout_ms);
  return c;
}

// ================================================================ borrowing

std::unique_ptr<Emprestada> abrir(std::string_view base, const Registro& config, std::string_view modulo_v,
                                  const OpcoesAbrir& opcoes) {
  // The pool key of the record this thread borrowed with last is kept with
  // a copy of that record; an equal record reuses it.
  struct Ultima {
    std::string base;
    std::shared_ptr<const Registro> config;
    std::string sufixo;
    std::string impressao;
  };
  thread_local std::optional<Ultima> ultima;
  std::string modulo(modulo_v);
  std::string sufixo, impressao;
  if (ultima && ultima->base == base && *ultima->config == config) {
    sufixo = ultima->sufixo;
    impressao = ultima->impressao;
  } else {
    sufixo = sufixo_de(base);
    // The connect parameters are checked now and built only when a
    // connection is opened.
    impressao = impressao_do_registro(config);
    ultima = Ultima{std::string(base), std::make_shared<const Registro>(config), sufixo, impressao};
  }
  auto parametros = [&] { return kwargs_de(config, modulo, opcoes.timeout); };
  // What opens a session in place of a lent one its server ended.
  std::function<std::unique_ptr<ConexaoPec>()> nova_sessao = [registro = ultima->config, timeout = opcoes.timeout,
                                                              sufixo, impressao, modulo] {
    return _abrir_nova(kwargs_de(*registro, modulo, timeout), sufixo, impressao, modulo, autocommit_ativo());
  };
  double inicio = _agora();
  // A request worker takes its place in the process before it waits.
  std::shared_ptr<void> lugar = _lugar_implicito(sufixo, modulo);
  // A PEC known silent is told at once; the watch alone tries it.
  recusar_se_calado(sufixo, impressao, modulo, [&] { return sonda_de(parametros()); });

  if (!pool_ativo()) {
    auto c = _abrir_nova(parametros(), sufixo, impressao, modulo, autocommit_ativo());
    _medir(sufixo, modulo, {{"emprestimos", 1}, {"espera_ms_max", 0}});
    auto aplicado = _ajustar_timeout(*c, std::nullopt, opcoes.statement_timeout_ms);
    auto origem = std::make_shared<Origem>(Origem{sufixo, modulo, std::nullopt, nullptr, std::move(nova_sessao)});
    auto emprestada = std::make_unique<Emprestada>(std::move(c), std::move(origem), false,
                                                   opcoes.statement_timeout_ms, aplicado);
    emprestada->reter_lugar(std::move(lugar));
    return emprestada;
  }

  ChavePool chave{sufixo, impressao};
  auto cliente = _cliente(chave);
  const int limite_cliente = limite_por_cliente();
  const int limite_modulo = limite_do_modulo(modulo);
  const double espera = espera_pool_s();

  std::vector<std::unique_ptr<ConexaoPec>> fechar;
  std::optional<Ociosa> ociosa;
  {
    std::unique_lock lk(cliente->mtx);
    for (;;) {
      // An ask that came before its PEC was known silent is told so as it
      // is known, waiting or not.
      if (const auto calado = pec_calado_em(sufixo, impressao)) {
        _medir(sufixo, modulo, {{"recusas_pool", 1}});
        lk.unlock();
        fechar_todas(fechar);
        throw PecNaoResponde(texto_do_pec_calado(*calado));
      }
      for (auto& c : _podar_cliente(*cliente, _agora())) fechar.push_back(std::move(c));
      auto& lista = cliente->ociosas_de(modulo);
      int& n = cliente->emprestadas_de(modulo);
      if (!lista.empty()) {
        ociosa.emplace(std::move(lista.back()));
        lista.pop_back();
        ++n;
        break;
      }
      if (n < limite_modulo && cliente->total.load() < limite_cliente) {
        cliente->total.fetch_add(1);
        ++n;
        break;
      }
      if (n < limite_modulo) {
        if (auto vitima = _mais_antiga_de_outro_modulo(*cliente, modulo)) {
          fechar.push_back(std::move(vitima));
          cliente->baixar_total();
          continue;
        }
      }
      double resta = espera - (_agora() - inicio);
      if (resta <= 0) {
        _medir(sufixo, modulo, {{"recusas_pool", 1}});
        lk.unlock();
        fechar_todas(fechar);
        // Sessions held by asks waiting on a PEC that does not answer: told as that.
        if (auto texto = pec_sem_resposta(sufixo)) throw PecNaoResponde(*texto);
        throw EsusOcupado();
      }
      Espera& e = cliente->espera_de(modulo);
      ++e.esperando;
      e.cond.wait_for(lk, std::chrono::duration<double>(resta));
      --e.esperando;
    }
  }
  fechar_todas(fechar);
  double espera_ms = (_agora() - inicio) * 1000.0;
  auto origem = std::make_shared<Origem>(Origem{sufixo, modulo, chave, cliente, std::move(nova_sessao)});

  std::unique_ptr<ConexaoPec> conexao;
  std::optional<int> aplicado;
  bool reaproveitada = false;
  if (ociosa) {
    std::unique_ptr<ConexaoPec> c = std::move(ociosa->conexao);
    if (c && encerrada_pelo_servidor(*c)) {
      // Ended with the others the server ended at the same time.
      _fechar(c);
      descartar_encerradas(*cliente, 1);
    }
    bool sem_probe = c && (_agora() - ociosa->desde) <= OCIOSA_CONFERIR_S && !c->closed();
    if (c && (sem_probe || _vivo(*c, sufixo, impressao, sonda_de(parametros())))) {
      try {
        aplicado = _ajustar_timeout(*c, ociosa->timeout_ms, opcoes.statement_timeout_ms);
        conexao = std::move(c);
        reaproveitada = true;
      } catch (...) {
        _fechar(c);
      }
    } else {
      _fechar(c);
    }
  }
  if (!conexao) {
    try {
      auto c = _abrir_nova(parametros(), sufixo, impressao, modulo, autocommit_ativo());
      aplicado = _ajustar_timeout(*c, std::nullopt, opcoes.statement_timeout_ms);
      conexao = std::move(c);
    } catch (...) {
      std::lock_guard lk(cliente->mtx);
      cliente->baixar_total();
      int& n = cliente->emprestadas_de(modulo);
      n = std::max(0, n - 1);
      cliente->acordar_todos();
      throw;
    }
  }
  _medir(sufixo, modulo,
         {{"emprestimos", 1}, {"reusos", reaproveitada ? 1 : 0}, {"espera_ms_soma", espera_ms}, {"espera_ms_max", espera_ms}});
  auto emprestada = std::make_unique<Emprestada>(std::move(conexao), std::move(origem), reaproveitada,
                                                 opcoes.statement_timeout_ms, aplicado);
  emprestada->reter_lugar(std::move(lugar));
  return emprestada;
}

namespace {

// A load's statements are planned from row estimates far above what they
// read, and the server would compile each of them for its one run (seconds a
// page at a large municipality): a dedicated session runs without JIT, the
// results being the same, whatever the PEC's database or role sets. Servers
// older than the setting are left as they are.
void sem_jit(ConexaoPec& c) {
  if (PQserverVersion(c.db().native()) < 110000) return;
  Cursor cur = c.cursor();
  cur.execute("SET jit = off");
  c.commit();
}

}  // namespace

std::unique_ptr<ConexaoPec> abrir_dedicada(std::string_view base, const Registro& config, std::string_view modulo_v,
                                           const OpcoesDedicada& opcoes) {
  std::string sufixo = db::safe_base_suffix(base);
  std::string modulo(modulo_v);
  Registro kw = kwargs_de(config, modulo, opcoes.timeout);
  if (!opcoes.motivo.empty()) log()->debug("Sessão e-SUS dedicada ({}) para {}: {}", modulo, sufixo, opcoes.motivo);
  std::shared_ptr<void> lugar = _lugar_implicito(sufixo, modulo);
  const std::string impressao = impressao_do_registro(config);
  recusar_se_calado(sufixo, impressao, modulo, [&] { return sonda_de(kw); });
  auto c = _abrir_nova(kw, sufixo, impressao, modulo, false, opcoes.somente_leitura, STATEMENT_TIMEOUT_DEDICADA_MS);
  _medir(sufixo, modulo, {{"emprestimos", 1}});
  // The stop's cut reaches its statement too (a load's page the PEC holds).
  c->reter_lugar(vigiar_na_parada(c->db().native(), std::move(lugar)));
  try {
    sem_jit(*c);
  } catch (...) {
    _fechar(c);
    throw;
  }
  return c;
}

// ================================================================ maintenance and status

namespace detail {

void _podar_todos() {
  double agora = _agora();
  std::vector<std::pair<ChavePool, std::shared_ptr<Cliente>>> copia;
  {
    std::lock_guard lk(E().clientes_lock);
    copia.assign(E().clientes.begin(), E().clientes.end());
  }
  for (auto& [chave, cliente] : copia) {
    if (parando()) return;
    std::vector<std::unique_ptr<ConexaoPec>> fora;
    bool vazio = false;
    {
      std::lock_guard lk(cliente->mtx);
      fora = _podar_cliente(*cliente, agora);
      vazio = cliente->total.load() <= 0 &&
              std::all_of(cliente->emprestadas.begin(), cliente->emprestadas.end(),
                          [](auto& p) { return p.second == 0; });
      if (!fora.empty()) cliente->acordar_todos();
    }
    fechar_todas(fora);
    if (vazio) {
      std::lock_guard lk(E().clientes_lock);
      auto it = E().clientes.find(chave);
      if (it != E().clientes.end() && it->second == cliente && cliente->total.load() <= 0) {
        cliente->registrado.store(false);
        E().clientes.erase(it);
      }
    }
  }
}

}  // namespace detail

void fechar_tudo() {
  std::vector<std::shared_ptr<Cliente>> pools;
  {
    std::lock_guard lk(E().clientes_lock);
    for (auto& [k, c] : E().clientes) {
      c->registrado.store(false);
      pools.push_back(c);
    }
    E().clientes.clear();
  }
  for (auto& cliente : pools) {
    std::vector<std::unique_ptr<ConexaoPec>> fora;
    {
      std::lock_guard lk(cliente->mtx);
      for (auto& [m, lista] : cliente->ociosas)
        for (auto& o : lista) fora.push_back(std::move(o.conexao));
      cliente->ociosas.clear();
      cliente->total.store(0);
    }
    fechar_todas(fora);
  }
}

std::vector<Registro> situacao() {
  std::vector<std::pair<ChavePool, std::shared_ptr<Cliente>>> copia;
  {
    std::lock_guard lk(E().clientes_lock);
    copia.assign(E().clientes.begin(), E().clientes.end());
  }
  std::vector<Registro> out;
  for (auto& [chave, cliente] : copia) {
    std::lock_guard lk(cliente->mtx);
    Registro r = Registro::object();
    r["base"] = chave.first;
    r["config"] = chave.second;
    r["abertas"] = cliente->total.load();
    Registro emp = Registro::object();
    for (auto& [m, n] : cliente->emprestadas)
      if (n != 0) emp[m] = n;
    Registro oc = Registro::object();
    for (auto& [m, l] : cliente->ociosas)
      if (!l.empty()) oc[m] = l.size();
    r["emprestadas"] = std::move(emp);
    r["ociosas"] = std::move(oc);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// Waits the interval between two passes; false once the process is ending.
bool esperar_proxima_passada() {
  std::unique_lock lk(E().parada_lock);
  E().parada_cv.wait_for(lk, std::chrono::duration<double>(MANUTENCAO_SEGUNDOS),
                         [] { return E().parar || E().passar_agora; });
  E().passar_agora = false;
  return !E().parar;
}

void _laco_de_manutencao() {
  pthread_setname_np(pthread_self(), "esus-conexao");
  while (esperar_proxima_passada()) detail::_passada_de_manutencao();
}

// At process exit: the thread is asked to stop and waited for, a pass in
// hand leaving at its next step. Registered when the thread starts, after
// the logger it uses exists, so that it runs before the logger goes.
void parar_manutencao_ao_sair() {
  {
    std::lock_guard lk(E().parada_lock);
    E().parar = true;
  }
  E().parada_cv.notify_all();
  std::thread fio;
  {
    std::lock_guard lk(E().flush_lock);
    fio = std::move(E().manutencao);
  }
  platform::join_unless_own(fio);
}

}  // namespace

namespace detail {

void _passada_de_manutencao() {
  try {
    _podar_todos();
  } catch (const std::exception& e) {
    log::error_with_trace(*log(), e, "Manutenção do pool e-SUS falhou.");
  } catch (...) {
    log()->error("Manutenção do pool e-SUS falhou.");
  }
  // The measurements of an ending process are written by its exit hook.
  if (parando()) return;
  try {
    gravar_medicoes();
  } catch (const std::exception& e) {
    // The own database that cannot be used is told once by the process's notice.
    if (!db::put_off_by_outage(e)) log::error_with_trace(*log(), e, "Gravação da medição de conexões e-SUS falhou.");
  } catch (...) {
    log()->error("Gravação da medição de conexões e-SUS falhou.");
  }
}

}  // namespace detail

void _garantir_flush() {
  if (E().flush_vivo.load()) return;
  std::lock_guard lk(E().flush_lock);
  if (E().flush_vivo.load() || parando()) return;
  E().flush_vivo.store(true);
  try {
    static std::once_flag saida;
    std::call_once(saida, [] {
      log();
      platform::at_program_end("a manutencao do pool e-SUS", parar_manutencao_ao_sair);
    });
    // A thread that ended (a failure left its loop) is waited for before the next starts.
    platform::join_unless_own(E().manutencao);
    E().manutencao = std::thread([] {
      try {
        _laco_de_manutencao();
      } catch (...) {
        // Nothing may leave the thread; the flag below lets the next metered event start another.
      }
      E().flush_vivo.store(false);
    });
  } catch (...) {
    E().flush_vivo.store(false);
  }
}

namespace detail {

bool _manutencao_ativa() { return E().flush_vivo.load(); }

void _passar_agora() {
  {
    std::lock_guard lk(E().parada_lock);
    E().passar_agora = true;
  }
  E().parada_cv.notify_all();
}

void _parar_manutencao() { parar_manutencao_ao_sair(); }

}  // namespace detail

}  // namespace quorvel::pec
