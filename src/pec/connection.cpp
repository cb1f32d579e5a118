/*
 * Lends PEC sessions from pools keyed by client suffix and account fingerprint, with the settings,
 * password sealing, retries and metering that lending needs. abrir reserves a place under the
 * client's lock, then reuses an idle session or opens one outside the lock; Emprestada::close
 * hands it to _Origem::devolver, which stores or closes it and wakes waiters. State shared by
 * threads sits in E(), split into groups with a lock each. _medir gathers counters in memory and
 * starts the maintenance thread, which prunes idle sessions and writes the counters; an exit hook
 * closes the pools and writes what is left.
 */
#include "pec/connection.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "config/installation.hpp"
#include "settings/store.hpp"
#include "platform/secret_box.hpp"
#include "platform/ascii.hpp"
#include "platform/digest.hpp"

namespace quorvel::pec {

namespace {

using ascii::trim;
using ascii::lower;

// ---------------------------------------------------------------- helpers

std::shared_ptr<spdlog::logger> log() {
  static const std::string nome = "app.esus_conexao";
  auto l = spdlog::get(nome);
  if (l) return l;
  // Another thread may register the name between the lookup and register_logger, which spdlog
  // answers with an exception. The second lookup then finds that thread's logger, and the default
  // logger serves if there is still none.
  try {
    l = spdlog::default_logger()->clone(nome);
    spdlog::register_logger(l);
  } catch (...) {
    l = spdlog::get(nome);
    if (!l) l = spdlog::default_logger();
  }
  return l;
}

// Lower-case of the Portuguese off words ("NÃO" -> "não"): ASCII folding
// plus the one accented capital that the words use.
std::string lower_pt(std::string_view s) {
  std::string out = lower(s);
  for (std::size_t p; (p = out.find("\xC3\x83")) != std::string::npos;) out.replace(p, 2, "\xC3\xA3");
  return out;
}

// Text form of a record value (null -> "").
std::string texto(const Registro& v) {
  // Fingerprints and libpq keywords are built from this text, so its form matters: 5432 gives
  // "5432", and a boolean gives "True" or "False" with a capital.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// Gives a pointer into `r`, good only while the record is left unchanged. Null means a missing key
// or a record that is not an object; a key that holds JSON null still gives a pointer.
const Registro* campo(const Registro& r, std::string_view chave) {
  if (!r.is_object()) return nullptr;
  auto it = r.find(std::string(chave));
  return it == r.end() ? nullptr : &*it;
}

std::string texto_ou(const Registro& r, std::string_view chave, std::string_view padrao) {
  const Registro* v = campo(r, chave);
  // A missing key, a null and an empty text all lead to the default.
  std::string s = v ? texto(*v) : "";
  return s.empty() ? std::string(padrao) : s;
}

std::optional<long long> inteiro_de(std::string_view s) {
  std::string t = trim(s);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  if (t[0] == '+' || t[0] == '-') i = 1;
  if (i == t.size()) return std::nullopt;
  // std::stoll alone would stop at the first other character and read "54a" as 54. With this check
  // "54a" gives none, while " 5432 " and "+5" are accepted; a number too large for long long gives
  // none through the catch below.
  for (std::size_t j = i; j < t.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  }
  try {
    return std::stoll(t);
  } catch (...) {
    return std::nullopt;
  }
}

// First `n` code points of a UTF-8 text.
std::string corta_utf8(const std::string& s, std::size_t n) {
  std::size_t pontos = 0, i = 0;
  while (i < s.size()) {
    // Only a byte that starts a character is counted, so a multi-byte character is never cut in
    // two: "não" cut to 2 gives "nã", which is 3 bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (pontos == n) break;
      ++pontos;
    }
    ++i;
  }
  return s.substr(0, i);
}

void dormir(double segundos) {
  if (segundos > 0) std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
}

// ---------------------------------------------------------------- clocks

std::atomic<double>& deslocamento() {
  static std::atomic<double> d{0.0};
  return d;
}

// ---------------------------------------------------------------- module state

struct _Ociosa {
  std::unique_ptr<ConexaoPec> conexao;
  // The moment the session was given back, by _agora; both the pruning and the check before reuse
  // measure the idle age from it.
  double desde;
  // The statement_timeout last set on the session by _ajustar_timeout, or none while it has only
  // the one it was opened with.
  std::optional<int> timeout_ms;
};

// Borrowers of one module waiting for room in a pool.
struct Espera {
  // Used with the client lock. `esperando` is changed and read under that lock, so devolver can
  // tell whether a wake would reach anyone.
  std::condition_variable cond;
  int esperando = 0;
};

// The pool of one client account. Apart from the two atomics, the fields are read and changed
// under `mtx`; sessions are opened, probed and closed outside it, so that a slow PEC server does
// not hold up the client's other borrowers.
struct _Cliente {
  // The client lock. Nothing here re-enters it, so a plain mutex serves.
  std::mutex mtx;
  std::atomic<bool> registrado{true};  // false once maintenance dropped it from the registry
  // A list keeps its elements in place while others are added: a waiter holds a reference to its
  // entry throughout its wait, and a condition variable cannot be moved.
  std::list<std::pair<std::string, Espera>> esperas;
  // Places in use: sessions lent, idle or still being opened. abrir compares it with the client's
  // limit, so a session that leaves the pool must lower it exactly once.
  std::atomic<int> total{0};
  std::vector<std::pair<std::string, int>> emprestadas;
  std::list<std::pair<std::string, std::deque<_Ociosa>>> ociosas;

  // The reference lasts until another module is added, which may move the vector's elements. abrir
  // therefore fetches it again on each pass of its loop, since other threads can add a module
  // while it waits.
  int& emprestadas_de(const std::string& modulo) {
    for (auto& [m, n] : emprestadas)
      if (m == modulo) return n;
    emprestadas.emplace_back(modulo, 0);
    return emprestadas.back().second;
  }
  std::deque<_Ociosa>& ociosas_de(const std::string& modulo) {
    for (auto& [m, l] : ociosas)
      if (m == modulo) return l;
    ociosas.emplace_back(modulo, std::deque<_Ociosa>{});
    return ociosas.back().second;
  }
  Espera& espera_de(const std::string& modulo) {
    for (auto& [m, e] : esperas)
      if (m == modulo) return e;
    // Builds the entry in place, because Espera holds a condition variable and can be neither
    // copied nor moved.
    esperas.emplace_back(std::piecewise_construct, std::forward_as_tuple(modulo), std::forward_as_tuple());
    return esperas.back().second;
  }
  // Wakes every waiter (room was freed or the pool changed).
  void acordar_todos() {
    for (auto& [m, e] : esperas)
      if (e.esperando) e.cond.notify_all();
  }
  void baixar_total() {
    // Stops at zero, because fechar_tudo sets the total to zero while sessions may still be on
    // loan, and each of those lowers it again when it comes back.
    int t = total.load();
    total.store(t > 0 ? t - 1 : 0);
  }
};

using ChavePool = std::pair<std::string, std::string>;

}  // namespace

struct _Origem {
  std::string base;
  std::string modulo;
  // None for a session opened with the pool switched off; devolver then closes it instead of
  // storing it.
  std::optional<ChavePool> chave;
  std::shared_ptr<void> registro;  // the pool record the connection came from
  void devolver(Emprestada& emprestada);
};

namespace {

struct EntradaMedicao {
  ChaveMedicao chave;
  std::vector<std::pair<std::string, double>> valores;
};

// The state shared by all threads. Each group of fields follows the lock that guards it, and no
// code here takes a client's `mtx` while it holds one of these locks, which matters because abrir
// meters a refusal with `mtx` held.
struct Estado {
  std::shared_mutex cfg_lock;
  // Setting name to the time its read began and its raw text.
  std::map<std::string, std::pair<double, std::string>> cfg;

  std::shared_mutex clientes_lock;
  std::map<ChavePool, std::shared_ptr<_Cliente>> clientes;

  std::mutex medicao_lock;
  std::vector<EntradaMedicao> medicao;
  // True while the maintenance thread runs or is being started.
  std::atomic<bool> flush_vivo{false};

  std::mutex esquema_lock;
  std::map<std::vector<std::string>, std::pair<double, nlohmann::ordered_json>> esquema;

  std::mutex chave_lock;
  std::map<std::string, std::string> chaves;  // key file path -> key

  std::mutex aviso_lock;
  std::string espera_avisada;
};

// Never destroyed: the maintenance thread and the exit hook outlive statics.
Estado& E() {
  static Estado* e = new Estado();
  return *e;
}

bool eh_palavra_desligada(const std::string& v) {
  std::string t = lower_pt(trim(v));
  // A word outside this list leaves the setting on, so "2" or "sim" reads as on.
  return t == "0" || t == "false" || t == "nao" || t == "n\xC3\xA3o" || t == "off";
}

std::shared_ptr<_Cliente> _cliente(const ChavePool& chave) {
  // Each thread remembers the records it used while they stay registered.
  thread_local std::map<ChavePool, std::shared_ptr<_Cliente>> vistos;
  if (auto it = vistos.find(chave); it != vistos.end()) {
    // A record dropped from the registry must not be used again, or this thread would fill a pool
    // that maintenance no longer sees. The flag tells this without the registry lock.
    if (it->second->registrado.load()) return it->second;
    vistos.erase(it);
  }
  std::shared_ptr<_Cliente> c;
  {
    std::shared_lock lk(E().clientes_lock);
    auto it = E().clientes.find(chave);
    if (it != E().clientes.end()) c = it->second;
  }
  if (!c) {
    std::unique_lock lk(E().clientes_lock);
    // Looked up again under the exclusive lock: two threads can both miss under the shared one,
    // and the second must get the record that the first has just made.
    auto& r = E().clientes[chave];
    if (!r) r = std::make_shared<_Cliente>();
    c = r;
  }
  vistos[chave] = c;
  return c;
}

// Leaves `c` null whatever close does; an error on closing is dropped, since the session is being
// given up anyway.
void _fechar(std::unique_ptr<ConexaoPec>& c) {
  if (!c) return;
  try {
    c->close();
  } catch (...) {
  }
  c.reset();
}

void fechar_todas(std::vector<std::unique_ptr<ConexaoPec>>& lista) {
  for (auto& c : lista) _fechar(c);
  lista.clear();
}

// Takes out the idle sessions that are closed or older than OCIOSA_FECHAR_S and lowers the total
// for each. The caller holds the client lock and closes the returned sessions after it lets go,
// because closing talks to the network.
std::vector<std::unique_ptr<ConexaoPec>> _podar_cliente(_Cliente& cliente, double agora) {
  std::vector<std::unique_ptr<ConexaoPec>> fora;
  auto sai = [agora](const _Ociosa& o) {
    return !o.conexao || agora - o.desde > OCIOSA_FECHAR_S || o.conexao->closed();
  };
  for (auto& [modulo, lista] : cliente.ociosas) {
    // Most passes find nothing to remove, and then the list is left as it is instead of being
    // rebuilt.
    if (std::none_of(lista.begin(), lista.end(), sai)) continue;
    std::deque<_Ociosa> ficam;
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

// Gives up one idle session so that another module can open its own. devolver adds at the back and
// abrir takes from the back, so the front of each list is its longest idle session and comparing
// the fronts is enough. The caller holds the lock and lowers the total.
std::unique_ptr<ConexaoPec> _mais_antiga_de_outro_modulo(_Cliente& cliente, const std::string& modulo) {
  std::deque<_Ociosa>* escolhida = nullptr;
  for (auto& [m, lista] : cliente.ociosas) {
    if (m == modulo || lista.empty()) continue;
    if (!escolhida || lista.front().desde < escolhida->front().desde) escolhida = &lista;
  }
  if (!escolhida) return nullptr;
  auto c = std::move(escolhida->front().conexao);
  escolhida->pop_front();
  return c;
}

bool _vivo(ConexaoPec& c) {
  try {
    if (c.closed()) return false;
    Cursor cur = c.cursor();
    cur.execute("SELECT 1");
    cur.fetchone();
    // Outside autocommit the probe itself begins a transaction; it is ended so that the borrower
    // starts from an idle session.
    if (c.db().in_transaction()) c.rollback();
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<int> _ajustar_timeout(ConexaoPec& c, std::optional<int> aplicado, std::optional<int> desejado) {
  // Nothing is sent when no timeout is asked or the session already has it. In transaction mode
  // the session setting is left alone as well, because Cursor::execute sets the timeout at the
  // start of each transaction. The return value is what the session now has.
  if (!desejado || desejado == aplicado || !c.autocommit()) return aplicado;
  c.cursor().execute("SET statement_timeout = " + std::to_string(*desejado));
  return *desejado;
}

// Whether the server holds the session read-only. PostgreSQL 14 and later
// report the setting with every change; older servers are asked.
bool confirmar_somente_leitura(ConexaoPec& c) {
  // A parameter the server reports is kept by libpq, so this costs no round trip; null means that
  // the server does not report it.
  if (const char* v = PQparameterStatus(c.db().native(), "default_transaction_read_only")) {
    return std::strcmp(v, "on") == 0;
  }
  try {
    Cursor cur = c.cursor();
    cur.execute("SHOW default_transaction_read_only");
    auto row = cur.fetchone();
    bool on = row && row->begin() != row->end() && texto(row->begin().value()) == "on";
    // The SHOW may have begun a transaction, which must end before _abrir_nova changes the
    // autocommit mode.
    if (c.db().in_transaction()) c.rollback();
    return on;
  } catch (...) {
    return false;
  }
}

std::unique_ptr<ConexaoPec> _abrir_nova(const Registro& kw, const std::string& base, const std::string& modulo,
                                        bool autocommit, bool somente_leitura = true,
                                        int timeout_inicial_ms = STATEMENT_TIMEOUT_INICIAL_MS) {
  // Opens and meters one session. The caller has already reserved its place, if it comes from a
  // pool, and gives that place back when this throws.
  double t0 = _agora();
  db::Keywords k = keywords_de(kw);
  std::string options = "-c statement_timeout=" + std::to_string(timeout_inicial_ms);
  // Sent with the connection request, so the read-only default and the timeout hold from the first
  // statement on.
  if (somente_leitura) options = "-c default_transaction_read_only=on " + options;
  k["options"] = options;
  k.try_emplace("client_encoding", "UTF8");
  std::unique_ptr<ConexaoPec> c;
  try {
    c = std::make_unique<ConexaoPec>(db::Connection::open(k), somente_leitura);
  } catch (...) {
    _medir(base, modulo, {{"falhas_conexao", 1}});
    throw;
  }
  // A session that was asked to be read-only is not handed out unless the server confirms it; it
  // is closed and metered as a failed connection.
  if (somente_leitura && !confirmar_somente_leitura(*c)) {
    _fechar(c);
    _medir(base, modulo, {{"falhas_conexao", 1}});
    throw SomenteLeituraFalhou();
  }
  double ms = (_agora() - t0) * 1000.0;
  // One opening feeds both a sum and a maximum: the sum divided by the openings gives the average
  // in resumo.
  _medir(base, modulo, {{"aberturas", 1}, {"conectar_ms_soma", ms}, {"conectar_ms_max", ms}});
  try {
    c->set_autocommit(autocommit);
  } catch (...) {
  }
  return c;
}

EstadoTransacao estado_de(pg_conn* c) {
  // Reads the state libpq tracks on the client side, with no round trip. A null handle or a broken
  // connection gives desconhecido, which devolver does not take for idle.
  if (!c) return EstadoTransacao::desconhecido;
  switch (PQtransactionStatus(c)) {
    case PQTRANS_IDLE: return EstadoTransacao::ocioso;
    case PQTRANS_ACTIVE: return EstadoTransacao::ativo;
    case PQTRANS_INTRANS: return EstadoTransacao::em_transacao;
    case PQTRANS_INERROR: return EstadoTransacao::com_erro;
    default: return EstadoTransacao::desconhecido;
  }
}

void registrar_saida();

}  // namespace

// ================================================================ refusals

EsusOcupado::EsusOcupado() : quorvel::http::Refusal(std::string(MENSAGEM_OCUPADO), 503) {}
SomenteLeituraFalhou::SomenteLeituraFalhou()
    : std::runtime_error("A conexão com o e-SUS não pôde ser aberta em modo somente leitura.") {}

// ================================================================ clocks

double _agora() {
  using namespace std::chrono;
  // A change of the system time does not move the steady clock, so idle ages and waits stay right.
  return duration<double>(steady_clock::now().time_since_epoch()).count() + deslocamento().load();
}

double _agora_unix() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() + deslocamento().load();
}

void _avancar_relogio(double segundos) {
  double d = deslocamento().load();
  deslocamento().store(d + segundos);
}

namespace {

// Each thread keeps copies of the shared entries it used, with their
// original read time, so the 30 s validity is the same as the shared cache's.
struct CopiaConfig {
  std::uint64_t geracao = 0;
  std::map<std::string, std::pair<double, std::string>> entradas;
};
std::atomic<std::uint64_t> geracao_config{1};

}  // namespace

void _esquecer_config() {
  std::unique_lock lk(E().cfg_lock);
  E().cfg.clear();
  // Clearing the shared map does not reach the copies the threads hold. The new generation makes
  // each thread drop its own at its next read.
  geracao_config.fetch_add(1);
}

// ================================================================ settings

namespace {

// The cache entry behind _config: (time its read began, value).
std::pair<double, std::string> _config_entrada(const std::string& chave, const std::string& padrao) {
  // Taken before the read, so a slow read counts towards the entry's 30 seconds.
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
      // Copied with its original time, so a thread's copy does not outlive the shared entry.
      copia.entradas[chave] = it->second;
      return it->second;
    }
  }
  std::string valor;
  try {
    valor = settings::get_config_value(chave, padrao);
    // A setting stored empty counts as not set.
    if (valor.empty()) valor = padrao;
  } catch (...) {
    valor = padrao;
  }
  std::unique_lock lk(E().cfg_lock);
  // Stored after a failed read too, with the default, so a settings store that is down is asked
  // again only after 30 seconds.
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
  // The memo does not hold the setting's name, so each caller needs a memo of its own that it uses
  // for one setting only.
  if (memo.ok && memo.geracao == geracao_config.load(std::memory_order_acquire) && _agora() - memo.desde < 30.0) {
    return memo.valor;
  }
  // Read before the entry: if _esquecer_config runs in between, the memo carries the older
  // generation and is worked out again at the next call.
  std::uint64_t geracao = geracao_config.load(std::memory_order_acquire);
  auto [desde, texto_valor] = _config_entrada(chave, padrao);
  memo.valor = interpretar(texto_valor);
  memo.desde = desde;
  memo.geracao = geracao;
  memo.ok = true;
  return memo.valor;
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
  auto n = inteiro_de(_config(chave, std::to_string(padrao)));
  // A text that is no whole number gives the default as it is, without the limits below.
  if (!n) return padrao;
  if (*n > maximo) return maximo;
  if (*n < minimo) return minimo;
  return static_cast<int>(*n);
}

int limite_por_cliente() {
  thread_local Interpretado<int> memo;
  return interpretado(memo, "esus_max_conexoes_cliente", std::to_string(LIMITE_POR_CLIENTE_PADRAO),
                      [](const std::string& v) {
                        auto n = inteiro_de(v);
                        if (!n) return LIMITE_POR_CLIENTE_PADRAO;
                        // Keeps the limit between 1 and 64: "0" gives 1, so a client can always
                        // get a session, and "500" gives 64.
                        return static_cast<int>(std::clamp<long long>(*n, 1, 64));
                      });
}

int limite_do_modulo(std::string_view modulo) {
  for (auto& [m, n] : LIMITE_POR_MODULO)
    if (m == modulo) return n;
  // A module without an entry in the table gets the common default.
  return LIMITE_MODULO_PADRAO;
}

namespace {

double interpretar_espera(const std::string& bruto) {
  std::string t = trim(bruto);
  if (t.empty()) return ESPERA_MAXIMA_S;
  char* fim = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &fim);
  // The whole text must be a finite decimal number: "12.5" passes, while "12s", "inf", "0x10" and
  // "1e999" fall back to ESPERA_MAXIMA_S. Zero and negative values pass, and abrir then refuses at
  // once when no place is free.
  bool ok = fim && *fim == '\0' && errno != ERANGE && std::isfinite(v) && t.find_first_of("xX") == std::string::npos;
  if (ok) return v;
  {
    std::lock_guard lk(E().aviso_lock);
    // The setting is interpreted again by each thread and after each expiry, so the warning is
    // held back until the invalid text changes.
    if (E().espera_avisada != bruto) {
      E().espera_avisada = bruto;
      log()->warn("Valor inválido em esus_espera_pool_s; usando {} segundos.", ESPERA_MAXIMA_S);
    }
  }
  return ESPERA_MAXIMA_S;
}

}  // namespace

double espera_pool_s() {
  thread_local Interpretado<double> memo;
  return interpretado(memo, "esus_espera_pool_s", "20.0", interpretar_espera);
}

// ================================================================ secrets

namespace {

std::optional<std::string> decodifica_chave(const std::string& texto_chave) {
  std::string t = trim(texto_chave);
  // Tested before base64, because 64 hexadecimal digits are also valid base64 characters and would
  // decode there to 48 bytes. Each pair of digits gives one byte, 32 in all.
  if (t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit((unsigned char)c); })) {
    std::string out;
    for (std::size_t i = 0; i < 64; i += 2) out += static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16));
    return out;
  }
  auto b = secret_box::base64_decode(t);
  // A key of any other length is refused here instead of failing later, when a password is sealed
  // or opened.
  if (b && b->size() == secret_box::KEY_SIZE) return b;
  return std::nullopt;
}

std::string le_arquivo(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads the key file, creating it (owner-only, atomically) when missing.
std::string chave_do_arquivo(const std::filesystem::path& arquivo) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(arquivo, ec)) {
    fs::create_directories(arquivo.parent_path(), ec);
    std::string nova = secret_box::base64_encode(secret_box::random_bytes(secret_box::KEY_SIZE)) + "\n";
    fs::path tmp = arquivo;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // The key is first written and synced under a name of this process and thread, so another
    // process never reads a half-written key file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("Não foi possível criar a chave do cofre de segredos.");
    bool ok = ::write(fd, nova.data(), nova.size()) == static_cast<ssize_t>(nova.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // A hard link fails if the final name already exists, where a rename would replace it. EEXIST
    // means that another process made its key first; that is no error, and that key is the one
    // read below.
    if (ok && ::link(tmp.c_str(), arquivo.c_str()) != 0 && errno != EEXIST) ok = false;
    ::unlink(tmp.c_str());
    if (!ok) throw std::runtime_error("Não foi possível criar a chave do cofre de segredos.");
  }
  // Read back from the file even when this call wrote a key, so processes that start together end
  // up with the same one.
  auto chave = decodifica_chave(le_arquivo(arquivo));
  if (!chave) throw std::runtime_error("Chave do cofre de segredos inválida.");
  return *chave;
}

}  // namespace

std::string chave_secret_box() {
  // A key in the environment wins over the file and is decoded on each call; an empty variable
  // counts as not set. An invalid one is an error and does not fall back to the file, whose key
  // may be a different one.
  if (const char* env = std::getenv("QUORVEL_V2_SECRET_BOX_KEY"); env && *env) {
    auto chave = decodifica_chave(env);
    if (!chave) throw std::runtime_error("Chave do cofre de segredos inválida em QUORVEL_V2_SECRET_BOX_KEY.");
    return *chave;
  }
  auto arquivo = config::paths().runtime_dir / "secret-box-v1.key";
  // Held while the file is read or created, so the threads of this process do not race to make a
  // key. Once read, the key is kept for the life of the process.
  std::lock_guard lk(E().chave_lock);
  auto it = E().chaves.find(arquivo.string());
  if (it != E().chaves.end()) return it->second;
  std::string chave = chave_do_arquivo(arquivo);
  E().chaves[arquivo.string()] = chave;
  return chave;
}

std::string senha_pec(const Registro& config) {
  const Registro* v = campo(config, "password");
  std::string s = v ? texto(*v) : "";
  // A password stored plain is returned as it is, so records from both forms can be passed here.
  if (!secret_box::is_sealed(s)) return s;
  try {
    return secret_box::open(s, chave_secret_box());
  } catch (...) {
    throw std::runtime_error("A senha guardada do e-SUS não pôde ser lida.");
  }
}

std::string selar_senha_pec(const std::string& senha) { return secret_box::seal(senha, chave_secret_box()); }

// ================================================================ connect parameters

namespace {

// The database account of a settings record, as the connect parameters
// take it; the password as stored (sealed or plain).
struct Conta {
  std::string host;
  long long port = 5432;
  std::string dbname;
  std::string user;
  std::string senha_guardada;
  std::string sslmode;
};

Conta conta_de(const Registro& config) {
  const Registro vazio = Registro::object();
  const Registro& cfg = config.is_object() ? config : vazio;
  Conta c;
  const Registro* usuario = campo(cfg, "username");
  // A null "username" gives way to "user", but an empty one does not.
  if (!usuario || usuario->is_null()) usuario = campo(cfg, "user");
  if (const Registro* p = campo(cfg, "port"); p && !p->is_null()) {
    // A whole number, a fraction (cut, so 5433.9 becomes 5433) and a numeric text are accepted; an
    // empty text keeps 5432. A boolean, an array or a text such as "54a" throws, which abrir
    // relies on to refuse a bad port before it takes a place in a pool.
    if (p->is_number_integer()) {
      c.port = p->get<long long>();
    } else if (p->is_number_float()) {
      c.port = static_cast<long long>(p->get<double>());
    } else if (p->is_string()) {
      std::string s = p->get<std::string>();
      if (!s.empty()) {
        auto n = inteiro_de(s);
        if (!n) throw std::invalid_argument("Porta do e-SUS inválida.");
        c.port = *n;
      }
    } else {
      throw std::invalid_argument("Porta do e-SUS inválida.");
    }
    if (c.port == 0) c.port = 5432;
  }
  c.host = texto_ou(cfg, "host", "localhost");
  c.dbname = texto_ou(cfg, "dbname", "");
  c.user = usuario ? texto(*usuario) : "";
  const Registro* senha = campo(cfg, "password");
  c.senha_guardada = senha ? texto(*senha) : "";
  c.sslmode = texto_ou(cfg, "sslmode", "prefer");
  return c;
}

std::string material_da_conta(const Conta& c, const std::string& senha) {
  // The fields and their order must match _impressao below, so that a record and the parameters
  // built from it name the same pool.
  return c.host + "|" + std::to_string(c.port) + "|" + c.dbname + "|" + c.user + "|" + c.sslmode + "|" + senha;
}

std::string senha_aberta(const std::string& guardada) {
  if (!secret_box::is_sealed(guardada)) return guardada;
  return senha_pec(Registro{{"password", guardada}});
}

// The fingerprint of an account; each thread remembers the last ones it
// computed (keyed by the stored form, so a sealed password is opened once).
std::string impressao_da_conta(const Conta& c) {
  thread_local std::unordered_map<std::string, std::string> memo;
  std::string chave = material_da_conta(c, c.senha_guardada);
  if (auto it = memo.find(chave); it != memo.end()) return it->second;
  // The opened password is hashed first and then joined with the rest, so the same account has one
  // fingerprint whether its password is stored sealed or plain. A new password gives a new
  // fingerprint, and so a new pool.
  std::string f = digest::sha256_hex(material_da_conta(c, digest::sha256_hex(senha_aberta(c.senha_guardada)))).substr(0, 16);
  if (memo.size() > 256) memo.clear();
  memo.emplace(std::move(chave), f);
  return f;
}

// safe_base_suffix, remembered per thread.
std::string sufixo_de(std::string_view base) {
  thread_local std::unordered_map<std::string, std::string> memo;
  std::string b(base);
  if (auto it = memo.find(b); it != memo.end()) return it->second;
  // An input that throws here is not remembered and throws again at the next call.
  std::string s = db::safe_base_suffix(base);
  if (memo.size() > 256) memo.clear();
  memo.emplace(std::move(b), s);
  return s;
}

}  // namespace

Registro kwargs_de(const Registro& config, std::string_view modulo, std::optional<long long> timeout,
                   std::optional<std::string> cursor_factory) {
  Conta c = conta_de(config);
  std::string nome_modulo(modulo);
  if (nome_modulo.empty()) nome_modulo = "quorvel";

  Registro kw = Registro::object();
  kw["host"] = c.host;
  kw["port"] = c.port;
  kw["dbname"] = c.dbname;
  kw["user"] = c.user;
  // The one place in this function where a sealed password is opened, which is why the parameters
  // are built only when a session is about to be opened.
  kw["password"] = senha_aberta(c.senha_guardada);
  kw["sslmode"] = c.sslmode;
  kw["connect_timeout"] = (timeout && *timeout != 0) ? *timeout : CONNECT_TIMEOUT_PADRAO;
  // With the prefix's 12 characters, 51 are left for the module name.
  kw["application_name"] = corta_utf8("quorvel-aps:" + nome_modulo, 63);
  for (auto& [k, v] : KEEPALIVES) kw[std::string(k)] = v;
  if (cursor_factory) kw["cursor_factory"] = *cursor_factory;
  return kw;
}

std::string _impressao(const Registro& kw) {
  // Works from finished connect parameters, where the password is already open; this is why it is
  // hashed directly here and opened first in impressao_da_conta.
  auto parte = [&](const char* k) {
    const Registro* v = campo(kw, k);
    return v ? texto(*v) : std::string();
  };
  std::string material = parte("host") + "|" + parte("port") + "|" + parte("dbname") + "|" + parte("user") + "|" +
                         parte("sslmode") + "|" + digest::sha256_hex(parte("password"));
  return digest::sha256_hex(material).substr(0, 16);
}

std::string _nome_do_processo() {
  // The role given in the environment comes first, then the file name of the program, then a fixed
  // name, so the result is never empty.
  if (const char* r = std::getenv("QUORVEL_V2_PROCESS_ROLE"); r && *r) return r;
  try {
    std::string programa = config::command_line_program();
    std::string nome = std::filesystem::path(programa).filename().string();
    if (!nome.empty()) return nome;
  } catch (...) {
  }
  return "quorvel";
}

const std::string& processo() {
  // Worked out once. It is part of the key of the metering rows, so a name that changed during a
  // run would split one hour's counts over two rows.
  static const std::string p = _nome_do_processo();
  return p;
}

Registro parametros_de_rede(std::string_view modulo, std::optional<long long> timeout) {
  Registro kw = kwargs_de(Registro::object(), modulo, timeout, std::nullopt);
  Registro out = Registro::object();
  for (const char* k : {"connect_timeout", "application_name", "keepalives", "keepalives_idle",
                        "keepalives_interval", "keepalives_count"}) {
    out[k] = kw[k];
  }
  return out;
}

Registro& com_parametros_de_rede(Registro& config, std::string_view modulo, std::optional<long long> timeout) {
  if (config.is_null()) config = Registro::object();
  const Registro rede = parametros_de_rede(modulo, timeout);
  for (auto it = rede.begin(); it != rede.end(); ++it) {
    // Only missing keys are filled in, so a value set by the caller is kept.
    if (!config.contains(it.key())) config[it.key()] = it.value();
  }
  return config;
}

Registro sem_chaves_internas(const Registro& config) {
  Registro out = Registro::object();
  if (!config.is_object()) return out;
  for (auto it = config.begin(); it != config.end(); ++it) {
    const std::string& k = it.key();
    if (k.empty() || k[0] != '_') out[k] = it.value();
  }
  // The map goes to a connect call: a sealed password is opened here.
  if (const Registro* p = campo(out, "password"); p && p->is_string() && secret_box::is_sealed(p->get<std::string>())) {
    out["password"] = senha_pec(out);
  }
  return out;
}

db::Keywords keywords_de(const Registro& kw) {
  db::Keywords out;
  if (!kw.is_object()) return out;
  for (auto it = kw.begin(); it != kw.end(); ++it) {
    const std::string& k = it.key();
    // cursor_factory and the internal keys mean nothing to libpq, which would refuse the
    // connection over an unknown keyword.
    if (k == "cursor_factory" || (!k.empty() && k[0] == '_')) continue;
    out[k] = texto(it.value());
  }
  return out;
}

// ================================================================ cursors

Cursor& Cursor::execute(std::string_view query, const db::Params& vars) {
  // SET LOCAL ends with its transaction, so it is sent again before the first statement of each
  // one, and not for later statements. In autocommit it would have no effect, and a timeout of
  // zero sends nothing.
  if (esus_timeout_ms && *esus_timeout_ms != 0 && !conn_->autocommit() && !conn_->in_transaction() &&
      estado_de(conn_->native()) == EstadoTransacao::ocioso) {
    conn_->exec("SET LOCAL statement_timeout = " + std::to_string(*esus_timeout_ms));
  }
  // Cleared before the statement runs, so after a failure the fetch methods find no rows left over
  // from the previous statement.
  last_ = db::Result{};
  next_ = 0;
  last_ = conn_->exec(query, vars);
  return *this;
}

std::optional<db::Row> Cursor::fetchone() {
  if (next_ >= last_.rows.size()) return std::nullopt;
  // The row is moved out, so each row is handed over once.
  return std::move(last_.rows[next_++]);
}

db::Rows Cursor::fetchall() {
  db::Rows out;
  // With nothing fetched yet, the whole result is handed over without a move per row. Otherwise
  // only the rest is returned: after one fetchone on three rows, this gives two.
  if (next_ == 0) {
    out = std::move(last_.rows);
    last_.rows.clear();
  } else {
    for (; next_ < last_.rows.size(); ++next_) out.push_back(std::move(last_.rows[next_]));
    last_.rows.clear();
  }
  next_ = 0;
  return out;
}

db::Rows Cursor::fetchmany(std::size_t n) {
  db::Rows out;
  for (; next_ < last_.rows.size() && out.size() < n; ++next_) out.push_back(std::move(last_.rows[next_]));
  return out;
}

CursorNomeado::CursorNomeado(db::Connection& c, std::string nome) : conn_(&c), nome_(std::move(nome)) {
  if (nome_.empty()) throw std::invalid_argument("Nome de cursor vazio.");
}

CursorNomeado::CursorNomeado(CursorNomeado&& o) noexcept
    : itersize(o.itersize), conn_(o.conn_), nome_(std::move(o.nome_)), aberto_(o.aberto_) {
  // The moved-from cursor must not close the server's cursor when it is destroyed, since the new
  // object now owns it.
  o.aberto_ = false;
}

CursorNomeado::~CursorNomeado() {
  try {
    close();
  } catch (...) {
  }
}

void CursorNomeado::execute(std::string_view query, const db::Params& vars) {
  // PostgreSQL accepts this form of DECLARE only inside a transaction block, and the cursor ends
  // with that transaction. NO SCROLL allows forward fetches only.
  std::string sql = "DECLARE " + db::quote_ident(nome_) + " NO SCROLL CURSOR FOR ";
  sql.append(query);
  conn_->exec(sql, vars);
  aberto_ = true;
}

db::Rows CursorNomeado::fetchmany(std::size_t n) {
  if (!aberto_) throw std::logic_error("Cursor e-SUS não está aberto.");
  // Each call is one round trip and holds at most `n` rows in memory; an empty result means that
  // the cursor is at its end.
  return conn_->exec("FETCH FORWARD " + std::to_string(n) + " FROM " + db::quote_ident(nome_)).rows;
}

std::optional<db::Row> CursorNomeado::fetchone() {
  auto rows = fetchmany(1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

db::Rows CursorNomeado::fetchall() {
  if (!aberto_) throw std::logic_error("Cursor e-SUS não está aberto.");
  return conn_->exec("FETCH ALL FROM " + db::quote_ident(nome_)).rows;
}

void CursorNomeado::close() {
  if (!aberto_) return;
  // Cleared before CLOSE is sent, so the destructor does not try a second time if it fails. With
  // no transaction open there is nothing to send, because a commit has already ended the cursor.
  aberto_ = false;
  // A failed transaction discards its cursors with the rollback.
  if (conn_->closed() || estado_de(conn_->native()) != EstadoTransacao::em_transacao) return;
  conn_->exec("CLOSE " + db::quote_ident(nome_));
}

// ================================================================ connections

ConexaoPec::ConexaoPec(std::unique_ptr<db::Connection> c, bool readonly) : c_(std::move(c)), readonly_(readonly) {}

ConexaoPec::~ConexaoPec() = default;

bool ConexaoPec::readonly() const {
  if (c_->closed()) return readonly_;
  // Where the server reports the setting, its present value decides, so a session switched to
  // writing during a loan is noticed on return. Otherwise the mode it was opened in is all that is
  // known.
  if (const char* v = PQparameterStatus(c_->native(), "default_transaction_read_only")) {
    return std::strcmp(v, "on") == 0;
  }
  return readonly_;
}

EstadoTransacao ConexaoPec::estado_transacao() const { return estado_de(c_->native()); }

std::string ConexaoPec::host() const {
  // A closed session has no handle to ask, so host, port and dbname then give an empty text.
  const char* v = c_->closed() ? nullptr : PQhost(c_->native());
  return v ? v : "";
}
std::string ConexaoPec::port() const {
  const char* v = c_->closed() ? nullptr : PQport(c_->native());
  return v ? v : "";
}
std::string ConexaoPec::dbname() const {
  const char* v = c_->closed() ? nullptr : PQdb(c_->native());
  return v ? v : "";
}

void ConexaoPec::close() { c_->close(); }

// The loan's use time is metered from this moment until devolver runs.
Emprestada::Emprestada(std::unique_ptr<ConexaoPec> conexao, std::shared_ptr<_Origem> dono, bool reaproveitada,
                       std::optional<int> timeout_ms, std::optional<int> aplicado_ms)
    : _c(std::move(conexao)),
      _dono(std::move(dono)),
      _inicio(_agora()),
      _timeout_ms(timeout_ms),
      _aplicado_ms(aplicado_ms),
      reaproveitada_(reaproveitada) {}

Emprestada::~Emprestada() {
  if (_devolvida) return;
  // A destructor must not throw, so an error in the logging or in the return stops here.
  try {
    log()->warn("Conexão e-SUS emprestada não foi devolvida; devolvendo ao coletar.");
    close();
  } catch (...) {
  }
}

ConexaoPec& Emprestada::pec() const {
  if (!_c) throw std::logic_error("Conexão e-SUS já devolvida.");
  return *_c;
}

Cursor Emprestada::cursor() {
  if (!_c) throw std::logic_error("Conexão e-SUS já devolvida.");
  // The timeout is passed on only in transaction mode, where the cursor applies it per
  // transaction; in autocommit _ajustar_timeout has already set it on the session.
  if (!_timeout_ms || *_timeout_ms == 0 || _c->autocommit()) return _c->cursor();
  return Cursor(_c->db(), _timeout_ms);
}

CursorNomeado Emprestada::cursor(std::string nome) {
  if (!_c) throw std::logic_error("Conexão e-SUS já devolvida.");
  return _c->cursor(std::move(nome));
}

void Emprestada::close() {
  if (_devolvida) return;
  // Set before the hand-over, so a second close, or the destructor after an error in devolver,
  // does not return the session twice and lower the counts again.
  _devolvida = true;
  if (_dono) _dono->devolver(*this);
}

void _Origem::devolver(Emprestada& emp) {
  // Moved out first: from here on pec() throws for the borrower, who can no longer touch a session
  // that another thread may soon receive.
  std::unique_ptr<ConexaoPec> c = std::move(emp._c);
  const double agora = _agora();
  double uso = (agora - emp._inicio) * 1000.0;
  _medir(base, modulo, {{"uso_ms_soma", uso}, {"uso_ms_max", uso}});
  bool saudavel = false;
  try {
    saudavel = c && !emp._quebrada && !c->closed();
    // A transaction left open is rolled back, so the next borrower does not inherit its locks or
    // its error state. If the session is still not idle afterwards, or the rollback throws, it is
    // closed instead of stored.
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
  auto cliente = registro ? std::static_pointer_cast<_Cliente>(registro) : _cliente(*chave);
  // A session whose pool was switched off or dropped during the loan is closed, since no later
  // borrower would find it there.
  bool volta = saudavel && pool_ativo() && cliente->registrado.load();
  Espera* acordar = nullptr;
  {
    std::lock_guard lk(cliente->mtx);
    int& n = cliente->emprestadas_de(modulo);
    // The session stops counting as lent but keeps its place in the total if it goes back as idle;
    // only the branch that closes it lowers the total.
    n = std::max(0, n - 1);
    if (volta) {
      cliente->ociosas_de(modulo).push_back(_Ociosa{std::move(c), agora, emp._aplicado_ms});
      Espera& e = cliente->espera_de(modulo);
      if (e.esperando) acordar = &e;
      else cliente->acordar_todos();
    } else {
      cliente->baixar_total();
      cliente->acordar_todos();
    }
  }
  // One waiter of the module takes the idle connection; waking it after the
  // lock is released spares it a wait on the lock.
  if (acordar) acordar->cond.notify_one();
  if (!volta) _fechar(c);
}

// ================================================================ borrowing

std::unique_ptr<Emprestada> abrir(std::string_view base, const Registro& config, std::string_view modulo_v,
                                  const OpcoesAbrir& opcoes) {
  // The pool key of the record this thread borrowed with last is kept with
  // a copy of that record; an equal record reuses it.
  struct Ultima {
    std::string base;
    Registro config;
    std::string sufixo;
    std::string impressao;
  };
  thread_local std::optional<Ultima> ultima;
  std::string modulo(modulo_v);
  std::string sufixo, impressao;
  // The whole record is compared, so any changed field, a new password included, leads to a new
  // fingerprint.
  if (ultima && ultima->base == base && ultima->config == config) {
    sufixo = ultima->sufixo;
    impressao = ultima->impressao;
  } else {
    sufixo = sufixo_de(base);
    // The connect parameters are checked now and built only when a
    // connection is opened.
    impressao = impressao_da_conta(conta_de(config));
    ultima = Ultima{std::string(base), config, sufixo, impressao};
  }
  auto parametros = [&] { return kwargs_de(config, modulo, opcoes.timeout); };
  double inicio = _agora();

  if (!pool_ativo()) {
    auto c = _abrir_nova(parametros(), sufixo, modulo, autocommit_ativo());
    _medir(sufixo, modulo, {{"emprestimos", 1}, {"espera_ms_max", 0}});
    auto aplicado = _ajustar_timeout(*c, std::nullopt, opcoes.statement_timeout_ms);
    // An origin without a key makes devolver close the session, so with the pool off each loan has
    // a session of its own and no limit applies.
    return std::make_unique<Emprestada>(std::move(c), std::make_shared<_Origem>(_Origem{sufixo, modulo, std::nullopt, nullptr}),
                                        false, opcoes.statement_timeout_ms, aplicado);
  }

  ChavePool chave{sufixo, impressao};
  // Limits and waiting time are read once here, so a setting that changes during the wait does not
  // affect this loan.
  auto cliente = _cliente(chave);
  const int limite_cliente = limite_por_cliente();
  const int limite_modulo = limite_do_modulo(modulo);
  const double espera = espera_pool_s();

  std::vector<std::unique_ptr<ConexaoPec>> fechar;
  std::optional<_Ociosa> ociosa;
  {
    std::unique_lock lk(cliente->mtx);
    for (;;) {
      // Expired sessions are taken out before the limits are looked at, because each one frees a
      // place. They are only collected here and closed after the lock is released.
      for (auto& c : _podar_cliente(*cliente, _agora())) fechar.push_back(std::move(c));
      auto& lista = cliente->ociosas_de(modulo);
      int& n = cliente->emprestadas_de(modulo);
      if (!lista.empty()) {
        // The most recently returned session is taken, as it is the least likely to need a probe,
        // and the older ones can reach the age at which they are closed. The total is unchanged
        // because an idle session already has its place. No check of the module's limit is needed:
        // a session is opened only when the module has no idle one and is below its limit.
        ociosa.emplace(std::move(lista.back()));
        lista.pop_back();
        ++n;
        break;
      }
      if (n < limite_modulo && cliente->total.load() < limite_cliente) {
        // The place is reserved under the lock and the session opened later without it; other
        // borrowers already count it, so the limit holds while connecting.
        cliente->total.fetch_add(1);
        ++n;
        break;
      }
      // Only the client's limit stands in the way here. With a limit of 4, three sessions lent and
      // one idle in another module, the idle one goes, the total drops to 3, and the next pass
      // reserves the free place.
      if (n < limite_modulo) {
        if (auto vitima = _mais_antiga_de_outro_modulo(*cliente, modulo)) {
          fechar.push_back(std::move(vitima));
          cliente->baixar_total();
          continue;
        }
      }
      // Measured from the start of the call, so repeated wakes do not lengthen the wait.
      double resta = espera - (_agora() - inicio);
      if (resta <= 0) {
        _medir(sufixo, modulo, {{"recusas_pool", 1}});
        // Closing sessions can take time on the network, so the lock is released first.
        lk.unlock();
        fechar_todas(fechar);
        throw EsusOcupado();
      }
      Espera& e = cliente->espera_de(modulo);
      ++e.esperando;
      // A wake, a timeout and a spurious return all lead back to the top of the loop, which
      // decides anew: another borrower may have taken the freed place first.
      e.cond.wait_for(lk, std::chrono::duration<double>(resta));
      --e.esperando;
    }
  }
  fechar_todas(fechar);
  double espera_ms = (_agora() - inicio) * 1000.0;
  auto origem = std::make_shared<_Origem>(_Origem{sufixo, modulo, chave, cliente});

  std::unique_ptr<ConexaoPec> conexao;
  std::optional<int> aplicado;
  bool reaproveitada = false;
  if (ociosa) {
    std::unique_ptr<ConexaoPec> c = std::move(ociosa->conexao);
    // A session idle for no longer than OCIOSA_CONFERIR_S is lent without a round trip; an older
    // one must answer SELECT 1 first.
    bool sem_probe = c && (_agora() - ociosa->desde) <= OCIOSA_CONFERIR_S && !c->closed();
    if (c && (sem_probe || _vivo(*c))) {
      try {
        aplicado = _ajustar_timeout(*c, ociosa->timeout_ms, opcoes.statement_timeout_ms);
        conexao = std::move(c);
        reaproveitada = true;
      } catch (...) {
        // An idle session that fails is closed without touching the counts, because the new one
        // opened below takes over its place.
        _fechar(c);
      }
    } else {
      _fechar(c);
    }
  }
  if (!conexao) {
    try {
      auto c = _abrir_nova(parametros(), sufixo, modulo, autocommit_ativo());
      aplicado = _ajustar_timeout(*c, std::nullopt, opcoes.statement_timeout_ms);
      conexao = std::move(c);
    } catch (...) {
      // The reserved place is given back when no session could be opened; otherwise each failed
      // connect would shrink the pool for good. The waiters are woken to use it.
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
  return std::make_unique<Emprestada>(std::move(conexao), std::move(origem), reaproveitada,
                                      opcoes.statement_timeout_ms, aplicado);
}

// Opens a session outside the pools: it counts towards no limit, waits for no place and belongs to
// the caller, who gets it in transaction mode with the longer-running loads' own initial timeout.
// It is read-only unless the options say otherwise.
std::unique_ptr<ConexaoPec> abrir_dedicada(std::string_view base, const Registro& config, std::string_view modulo_v,
                                           const OpcoesDedicada& opcoes) {
  std::string sufixo = db::safe_base_suffix(base);
  std::string modulo(modulo_v);
  Registro kw = kwargs_de(config, modulo, opcoes.timeout);
  if (!opcoes.motivo.empty()) log()->debug("Sessão e-SUS dedicada ({}) para {}: {}", modulo, sufixo, opcoes.motivo);
  auto c = _abrir_nova(kw, sufixo, modulo, false, opcoes.somente_leitura, STATEMENT_TIMEOUT_DEDICADA_MS);
  _medir(sufixo, modulo, {{"emprestimos", 1}});
  return c;
}

// ================================================================ maintenance and status

void _podar_todos() {
  double agora = _agora();
  std::vector<std::pair<ChavePool, std::shared_ptr<_Cliente>>> copia;
  {
    std::lock_guard lk(E().clientes_lock);
    // Works on a copy, so the registry lock is not held while client locks are taken and sessions
    // closed. The shared pointers keep each record alive even if it is dropped meanwhile.
    copia.assign(E().clientes.begin(), E().clientes.end());
  }
  for (auto& [chave, cliente] : copia) {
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
      // Checked again under the registry lock: the key may by now belong to a newer record, or a
      // borrower may have reserved a place since the first look.
      if (it != E().clientes.end() && it->second == cliente && cliente->total.load() <= 0) {
        cliente->registrado.store(false);
        E().clientes.erase(it);
      }
    }
  }
}

void fechar_tudo() {
  std::vector<std::shared_ptr<_Cliente>> pools;
  {
    std::lock_guard lk(E().clientes_lock);
    for (auto& [k, c] : E().clientes) {
      // Marks the record as dropped before its idle sessions go, so threads stop using their
      // remembered copy and a session still on loan is closed when it comes back.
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

// Reports each pool with its open, lent and idle sessions; "config" holds the account fingerprint,
// not the settings. Pools are locked one after another, so the list is not a picture of a single
// moment, and modules with a count of zero are left out.
std::vector<Registro> situacao() {
  std::vector<std::pair<ChavePool, std::shared_ptr<_Cliente>>> copia;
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

void _laco_de_manutencao() {
  pthread_setname_np(pthread_self(), "esus-conexao");
  for (;;) {
    dormir(MANUTENCAO_SEGUNDOS);
    // The two jobs have separate handlers, so a failed pruning does not keep the counters from
    // being written, and neither failure ends the thread.
    try {
      _podar_todos();
    } catch (const std::exception& e) {
      log()->error("Manutenção do pool e-SUS falhou. {}", e.what());
    } catch (...) {
      log()->error("Manutenção do pool e-SUS falhou.");
    }
    try {
      gravar_medicoes();
    } catch (const std::exception& e) {
      log()->error("Gravação da medição de conexões e-SUS falhou. {}", e.what());
    } catch (...) {
      log()->error("Gravação da medição de conexões e-SUS falhou.");
    }
  }
}

}  // namespace

void _garantir_flush() {
  if (E().flush_vivo.load()) return;
  std::lock_guard lk(E().medicao_lock);
  // Checked again under the lock, because two threads can both see false above and only one may
  // start the thread.
  if (E().flush_vivo.load()) return;
  E().flush_vivo.store(true);
  try {
    std::thread([] {
      try {
        _laco_de_manutencao();
      } catch (...) {
      }
      E().flush_vivo.store(false);
    }).detach();
  } catch (...) {
    // If the thread could not be started, the flag goes back to false and the next metered event
    // tries again.
    E().flush_vivo.store(false);
  }
}

bool _manutencao_ativa() { return E().flush_vivo.load(); }

// ================================================================ drops and retries

bool e_queda_de_conexao(const std::exception& exc, const Conexao* conexao) {
  if (dynamic_cast<const EsusOcupado*>(&exc)) return false;
  const auto* erro_db = dynamic_cast<const db::DbError*>(&exc);
  // 57014 is a cancelled statement, as after a statement timeout: the session still works, and
  // repeating the statement would most likely take as long again.
  if (erro_db && erro_db->sqlstate() == "57014") return false;
  std::string msg = lower(exc.what());
  // Tested before the empty SQLSTATE below, so an error whose text is on the definitive list is
  // not retried even when the server sent no code.
  for (auto marca : _ERROS_DEFINITIVOS)
    if (msg.find(marca) != std::string::npos) return false;
  if (erro_db) {
    const std::string& st = erro_db->sqlstate();
    // An error without a code did not come from the server as a reply, which is what a lost or
    // failed connection looks like. Of the coded ones, the three 57P codes (shutdown, crash, not
    // yet accepting connections) and class 08, such as 08006, count as drops; 42P01 does not.
    if (st.empty()) return true;
    return st == "57P01" || st == "57P02" || st == "57P03" || st.rfind("08", 0) == 0;
  }
  if (dynamic_cast<const SomenteLeituraFalhou*>(&exc)) return false;
  try {
    // An exception from outside the database layer counts as a drop only if the session it used is
    // now closed.
    return conexao && conexao->closed();
  } catch (...) {
    return false;
  }
}

void _ler(std::string_view base, std::string_view modulo_v, const Registro& config,
          const std::function<void(Emprestada&)>& funcao, const OpcoesLer& opcoes) {
  std::string sufixo = db::safe_base_suffix(base);
  std::string modulo(modulo_v);
  // Counted over the whole call: the second failure to open ends it, and so does the third drop
  // while `funcao` runs. `funcao` can therefore run up to three times and must start afresh each
  // time.
  int falhas = 0, quedas = 0;
  for (;;) {
    std::unique_ptr<Emprestada> c;
    try {
      c = abrir(sufixo, config, modulo, OpcoesAbrir{opcoes.timeout, opcoes.statement_timeout_ms});
    } catch (const std::exception& e) {
      ++falhas;
      if (falhas >= 2 || !e_queda_de_conexao(e)) throw;
      _medir(sufixo, modulo, {{"retentativas", 1}});
      log()->warn("Conexão com o e-SUS falhou em {} ({}); nova tentativa.", modulo,
                  opcoes.motivo.empty() ? modulo : opcoes.motivo);
      dormir(ESPERA_RETENTATIVA_S);
      continue;
    }
    const bool nova = !c->reaproveitada();
    try {
      funcao(*c);
    } catch (const std::exception& e) {
      bool queda = e_queda_de_conexao(e, c.get());
      // Must come before close, which would otherwise offer the broken session to the next
      // borrower.
      if (queda) c->descartar();
      // Given back before the pause below, so the place is free for others while this call waits.
      c->close();
      ++quedas;
      if (!queda || quedas >= 3) throw;
      _medir(sufixo, modulo, {{"retentativas", 1}});
      log()->warn("Conexão com o e-SUS caiu em {} ({}), tentativa {} de 3: {}", modulo,
                  opcoes.motivo.empty() ? modulo : opcoes.motivo, quedas, e.what());
      // A reused session may simply have gone stale in the pool, so the next try follows at once.
      // After a drop on a new one the server itself may be in trouble, and the pause grows with
      // the count: once, then twice ESPERA_RETENTATIVA_S.
      if (nova) dormir(ESPERA_RETENTATIVA_S * quedas);
      continue;
    } catch (...) {
      c->close();
      throw;
    }
    c->close();
    return;
  }
}

// Repeats a call that manages its own connection. No session is known here, so only the exception
// decides whether it was a drop.
void _repetir_se_cair(const std::function<void()>& chamada, std::string_view base, std::string_view modulo,
                      int tentativas) {
  int quedas = 0;
  for (;;) {
    try {
      chamada();
      return;
    } catch (const std::exception& e) {
      ++quedas;
      // At least one attempt is made, even for zero or less. With 3, the pauses are one and two
      // times ESPERA_RETENTATIVA_S, and the third drop is passed on.
      if (quedas >= std::max(1, tentativas) || !e_queda_de_conexao(e)) throw;
      // An unusable base makes the suffix function throw; that must not replace the retry, so the
      // event just goes uncounted.
      try {
        _medir(db::safe_base_suffix(base), modulo, {{"retentativas", 1}});
      } catch (...) {
      }
      log()->warn("Conexão com o e-SUS caiu em {} (tentativa {} de {}): {}", modulo, quedas, tentativas, e.what());
      dormir(ESPERA_RETENTATIVA_S * quedas);
    }
  }
}

std::string _base_do_registro(const Registro& config) {
  if (!config.is_object()) return "";
  // The internal "_cliente" entry names the client; the database name stands in when it is missing
  // or empty.
  std::string b = texto_ou(config, "_cliente", "");
  if (b.empty()) b = texto_ou(config, "dbname", "");
  return b;
}

nlohmann::ordered_json esquema_guardado(const Conexao& conexao, const std::vector<std::string>& chave,
                                        const std::function<nlohmann::ordered_json()>& consultar) {
  // The same question asked of another server or database is a separate entry.
  std::vector<std::string> k{conexao.host(), conexao.port(), conexao.dbname()};
  k.insert(k.end(), chave.begin(), chave.end());
  double agora = _agora();
  {
    std::lock_guard lk(E().esquema_lock);
    auto it = E().esquema.find(k);
    if (it != E().esquema.end() && agora - it->second.first < ESQUEMA_SEGUNDOS) return it->second.second;
  }
  // Runs without the lock, since it queries the PEC. Two threads may therefore ask the same thing
  // at once, and the later answer is kept. An exception stores nothing, so the next call asks
  // again.
  auto resposta = consultar();
  std::lock_guard lk(E().esquema_lock);
  E().esquema[k] = {agora, resposta};
  return resposta;
}

// ================================================================ usage metering

bool medicao_ativa() {
  const char* v = std::getenv("QUORVEL_V2_ESUS_MEDICAO");
  // Metering is on unless the variable holds one of these three words.
  std::string t = lower(trim(v ? v : "1"));
  return !(t == "0" || t == "false" || t == "off");
}

namespace {

bool eh_maximo(std::string_view nome) {
  return std::find(_MAXIMOS.begin(), _MAXIMOS.end(), nome) != _MAXIMOS.end();
}

void somar(std::vector<std::pair<std::string, double>>& valores, std::string_view nome, double v) {
  for (auto& [n, atual] : valores) {
    if (n == nome) {
      // Adding 120 and then 80 gives 200 for a sum and leaves 120 for a maximum.
      atual = eh_maximo(nome) ? std::max(atual, v) : atual + v;
      return;
    }
  }
  valores.emplace_back(std::string(nome), eh_maximo(nome) ? std::max(0.0, v) : v);
}

EntradaMedicao& entrada(std::vector<EntradaMedicao>& m, const ChaveMedicao& chave) {
  // Searched from the end, where the entries of the current hour are. The reference is good only
  // until the next entry is added, so it must be used under the same lock.
  for (auto it = m.rbegin(); it != m.rend(); ++it)
    if (it->chave == chave) return *it;
  m.push_back(EntradaMedicao{chave, {}});
  return m.back();
}

std::atomic<bool>& saida_feita() {
  // Never destroyed, because the exit hooks still read it after other statics may be gone.
  static std::atomic<bool>* f = new std::atomic<bool>(false);
  return *f;
}

// The exit work runs once, from whichever hook runs first.
void ao_sair() {
  // The exchange lets one hook through and turns the other into a no-op, even if both are
  // registered.
  if (saida_feita().exchange(true)) return;
  try {
    fechar_tudo();
  } catch (...) {
  }
  _gravar_ao_sair();
}

// Exit hooks run before the destruction of statics that were complete when
// the hook was registered. The first hook is registered with the first
// metered event, after touching what the own-database layer keeps; a second
// one after the first successful write, when everything a write needs exists.
void registrar_saida() {
  static std::once_flag uma;
  std::call_once(uma, [] {
    try {
      db::pool();
      db::PoolQuorvel::KEEPALIVES();
    } catch (...) {
    }
    std::atexit(ao_sair);
  });
}

void registrar_saida_apos_gravar() {
  // Exit hooks run in the reverse order of their registration, so this later one runs before the
  // first and does the work.
  static std::once_flag uma;
  std::call_once(uma, [] { std::atexit(ao_sair); });
}

}  // namespace

void _medir(std::string_view base, std::string_view modulo,
            std::initializer_list<std::pair<std::string_view, double>> valores) {
  if (!medicao_ativa()) return;
  // The start of the current hour in Unix seconds: 7300 gives 2 whole hours, so 7200.
  auto janela = static_cast<std::int64_t>(std::floor(_agora_unix() / 3600.0)) * 3600;
  {
    std::lock_guard lk(E().medicao_lock);
    auto& e = entrada(E().medicao, ChaveMedicao{janela, std::string(base), std::string(modulo)});
    for (auto& [nome, v] : valores) somar(e.valores, nome, v);
  }
  registrar_saida();
  // Called after the block above has released medicao_lock, which _garantir_flush takes itself.
  _garantir_flush();
}

Medicoes _retirar_medicoes() {
  std::vector<EntradaMedicao> tomadas;
  {
    std::lock_guard lk(E().medicao_lock);
    // The swap keeps the lock short: new events go to an empty list while the taken ones are
    // written to the database.
    tomadas.swap(E().medicao);
  }
  Medicoes out;
  for (auto& e : tomadas) out.emplace_back(std::move(e.chave), std::move(e.valores));
  return out;
}

int gravar_medicoes() {
  Medicoes tomadas = _retirar_medicoes();
  if (tomadas.empty()) return 0;

  std::vector<std::string_view> colunas(_SOMAS.begin(), _SOMAS.end());
  // Sums first, then maxima; the same list gives the column names, the placeholders and, further
  // down, the order of the bound values, so the three cannot drift apart.
  colunas.insert(colunas.end(), _MAXIMOS.begin(), _MAXIMOS.end());
  std::string sql = "INSERT INTO public.esus_conexao_medicao (janela, base, modulo, processo, ";
  std::string valores = ") VALUES (to_timestamp($1), $2, $3, $4, ";
  for (std::size_t i = 0; i < colunas.size(); ++i) {
    if (i) {
      sql += ", ";
      valores += ", ";
    }
    sql += colunas[i];
    // The first four parameters are the row's key, so the first counter is $5.
    valores += "$" + std::to_string(i + 5);
  }
  sql += valores + ") ON CONFLICT (janela, base, modulo, processo) DO UPDATE SET ";
  for (std::size_t i = 0; i < _SOMAS.size(); ++i) {
    std::string c(_SOMAS[i]);
    if (i) sql += ", ";
    // An hour is written in several flushes, so sums are added to the stored row and maxima only
    // raise it.
    sql += c + " = public.esus_conexao_medicao." + c + " + EXCLUDED." + c;
  }
  for (auto m : _MAXIMOS) {
    std::string c(m);
    sql += ", " + c + " = GREATEST(public.esus_conexao_medicao." + c + ", EXCLUDED." + c + ")";
  }

  try {
    db::cursor(true, [&](db::Cursor& cur) {
      for (auto& [chave, vals] : tomadas) {
        db::Params p{chave.janela, chave.base, chave.modulo, processo()};
        for (auto c : colunas) {
          // A counter that was not metered is sent as zero, which leaves a stored sum unchanged.
          double v = 0.0;
          for (auto& [n, x] : vals)
            if (n == c) v = x;
          p.emplace_back(v);
        }
        cur.execute(sql, p);
      }
      // Old rows are removed along with each write, so no separate clean-up job is needed.
      cur.execute("DELETE FROM public.esus_conexao_medicao WHERE janela < NOW() - ($1 || ' days')::interval",
                  {std::to_string(RETENCAO_DIAS)});
    });
  } catch (...) {
    // The taken entries go back through somar, which merges them with events metered meanwhile,
    // and the next flush writes both. Without this a database outage would lose the counts.
    std::lock_guard lk(E().medicao_lock);
    for (auto& [chave, vals] : tomadas) {
      auto& e = entrada(E().medicao, chave);
      for (auto& [n, v] : vals) somar(e.valores, n, v);
    }
    throw;
  }
  // During the exit work itself there is no further hook to register.
  if (!saida_feita().load()) registrar_saida_apos_gravar();
  return static_cast<int>(tomadas.size());
}

void _gravar_ao_sair() {
  try {
    gravar_medicoes();
  } catch (...) {
  }
}

db::Rows resumo(int dias, std::optional<std::string> base) {
  // Averages are total time divided by total count, so busy hours weigh more than quiet ones.
  // NULLIF turns a count of zero into a null average instead of a division error.
  std::string sql =
      "SELECT base, modulo, "
      "SUM(emprestimos)::BIGINT AS emprestimos, SUM(reusos)::BIGINT AS reusos, "
      "SUM(aberturas)::BIGINT AS aberturas, SUM(falhas_conexao)::BIGINT AS falhas_conexao, "
      "SUM(retentativas)::BIGINT AS retentativas, SUM(recusas_pool)::BIGINT AS recusas_pool, "
      "ROUND((SUM(conectar_ms_soma) / NULLIF(SUM(aberturas), 0))::NUMERIC, 1) AS conectar_ms_medio, "
      "MAX(conectar_ms_max) AS conectar_ms_max, "
      "ROUND((SUM(espera_ms_soma) / NULLIF(SUM(emprestimos), 0))::NUMERIC, 1) AS espera_ms_medio, "
      "MAX(espera_ms_max) AS espera_ms_max, "
      "ROUND((SUM(uso_ms_soma) / NULLIF(SUM(emprestimos), 0))::NUMERIC, 1) AS uso_ms_medio, "
      "MAX(uso_ms_max) AS uso_ms_max "
      "FROM public.esus_conexao_medicao WHERE janela >= NOW() - ($1 || ' days')::interval";
  db::Params p{std::to_string(dias)};
  if (base && !base->empty()) {
    sql += " AND base = $2";
    p.emplace_back(db::safe_base_suffix(*base));
  }
  sql += " GROUP BY base, modulo ORDER BY base, modulo";
  db::Rows rows = db::fetch_all(sql, p);
  for (auto& r : rows) {
    auto inteiro = [](const db::Row& v) -> long long {
      if (v.is_number()) return v.get<long long>();
      // A count that arrives as text is parsed, and one that cannot be read counts as zero.
      if (v.is_string()) return inteiro_de(v.get<std::string>()).value_or(0);
      return 0;
    };
    long long total = r.contains("emprestimos") ? inteiro(r["emprestimos"]) : 0;
    long long reusos = r.contains("reusos") ? inteiro(r["reusos"]) : 0;
    if (total != 0) {
      // Rounds to one decimal place: 2 reuses in 3 loans give 666.7, rounded to 667, and so 66.7.
      // With no loans the share is null, not zero.
      r["reuso_pct"] = std::round(1000.0 * static_cast<double>(reusos) / static_cast<double>(total)) / 10.0;
    } else {
      r["reuso_pct"] = nullptr;
    }
  }
  return rows;
}

}  // namespace quorvel::pec
