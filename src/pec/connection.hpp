// Connections to the clients' e-SUS APS PEC databases.
//
// The only road to a PEC database: a pool per client database account with
// limits per client and per calling module, bounded waits, statement
// timeouts, dedicated sessions for long loads, repetition after a dropped
// connection, a cache of schema lookups, a maintenance thread that prunes idle
// connections and writes the usage counters, and the usage summary.
//
// Every pooled session is read-only on the server (default_transaction_read_only
// is set in the startup packet and checked after connecting). Rows are
// string-keyed records (nlohmann::ordered_json) in column order.
//
// A client's PEC settings record (`config`) is the "e-SUS APS" row of its
// rl_integrador<suffix> table (see esus_guard.hpp). The stored password may be
// sealed with the local secret box; `senha_pec` is the one reader of it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "platform/http_router.hpp"

namespace quorvel::pec {

using Registro = nlohmann::ordered_json;

// ---------------------------------------------------------------- constants

inline constexpr int CONNECT_TIMEOUT_PADRAO = 10;
inline constexpr std::array<std::pair<std::string_view, int>, 4> KEEPALIVES{{
    {"keepalives", 1}, {"keepalives_idle", 30}, {"keepalives_interval", 10}, {"keepalives_count", 3}}};
inline constexpr int LIMITE_POR_CLIENTE_PADRAO = 6;
inline constexpr int LIMITE_MODULO_PADRAO = 3;
inline constexpr std::array<std::pair<std::string_view, int>, 4> LIMITE_POR_MODULO{{
    {"inteligencia_aps", 2}, {"busca_ativa", 2}, {"esus_sisreg_relatorio", 2}, {"pesquisa_satisfacao", 2}}};
inline constexpr double ESPERA_MAXIMA_S = 20.0;
inline constexpr double OCIOSA_CONFERIR_S = 20.0;
inline constexpr double OCIOSA_FECHAR_S = 120.0;
inline constexpr double MANUTENCAO_SEGUNDOS = 30.0;
inline constexpr double ESPERA_RETENTATIVA_S = 0.5;
inline constexpr std::array<std::string_view, 7> _ERROS_DEFINITIVOS{
    "authentication failed", "pg_hba.conf",   "does not exist",           "no password supplied",
    "invalid dsn",           "could not translate host name", "invalid connection option"};
inline constexpr double ESQUEMA_SEGUNDOS = 3600.0;
inline constexpr int RETENCAO_DIAS = 30;
inline constexpr std::array<std::string_view, 9> _SOMAS{
    "emprestimos", "reusos",           "aberturas",      "falhas_conexao", "retentativas",
    "recusas_pool", "conectar_ms_soma", "espera_ms_soma", "uso_ms_soma"};
inline constexpr std::array<std::string_view, 3> _MAXIMOS{"conectar_ms_max", "espera_ms_max", "uso_ms_max"};

// Statement timeout a new session starts with before any borrower sets one,
// so no PEC statement waits forever (pooled sessions / dedicated sessions).
inline constexpr int STATEMENT_TIMEOUT_INICIAL_MS = 600000;
inline constexpr int STATEMENT_TIMEOUT_DEDICADA_MS = 3600000;

// Row shape of cursors; rows are always string-keyed records in C++, the
// entry only travels in the connect parameters.
inline constexpr std::string_view LINHAS_DICIONARIO = "dict";

// ---------------------------------------------------------------- refusals

// The pool of the client stayed full for the whole wait (HTTP 503).
class EsusOcupado : public quorvel::http::Refusal {
public:
  EsusOcupado();
};
inline constexpr std::string_view MENSAGEM_OCUPADO =
    "O banco e-SUS deste cliente está ocupado agora. Tente de novo em instantes.";

// A session that could not be made read-only on the server.
class SomenteLeituraFalhou : public std::runtime_error {
public:
  SomenteLeituraFalhou();
};

// ---------------------------------------------------------------- settings

std::string _config(const std::string& chave, const std::string& padrao);
bool pool_ativo();
bool autocommit_ativo();
int _inteiro(const std::string& chave, int padrao, int minimo = 1, int maximo = 64);
int limite_por_cliente();
int limite_do_modulo(std::string_view modulo);
// The wait setting esus_espera_pool_s in seconds; a value that is not a
// number gives ESPERA_MAXIMA_S and a logged warning.
double espera_pool_s();

// ---------------------------------------------------------------- secrets

// The local secret-box key (32 bytes): QUORVEL_V2_SECRET_BOX_KEY (base64 or
// 64 hexadecimal characters), else <runtime>/secret-box-v1.key, created
// owner-only with 32 random bytes on first need.
std::string chave_secret_box();
// The PEC password of a settings record: a sealed value is opened with the
// local key, a legacy plain value is returned as it is. Empty when missing.
std::string senha_pec(const Registro& config);
// The stored form of a new PEC password (sealed with the local key).
std::string selar_senha_pec(const std::string& senha);

// ---------------------------------------------------------------- connect parameters

// Connect parameters of one PEC session: host, port, dbname, user, password,
// sslmode, connect_timeout, application_name, the keepalives and, unless
// none is asked, cursor_factory. Throws std::invalid_argument for a port
// that is not a whole number.
Registro kwargs_de(const Registro& config, std::string_view modulo, std::optional<long long> timeout = std::nullopt,
                   std::optional<std::string> cursor_factory = std::string(LINHAS_DICIONARIO));
// 16 lower-case hexadecimal characters naming the database account of `kw`.
std::string _impressao(const Registro& kw);
std::string _nome_do_processo();
const std::string& processo();  // _PROCESSO
Registro parametros_de_rede(std::string_view modulo, std::optional<long long> timeout = std::nullopt);
Registro& com_parametros_de_rede(Registro& config, std::string_view modulo,
                                 std::optional<long long> timeout = std::nullopt);
// A new map without the internal keys (those beginning with "_"), for a
// connect call of the caller's own: a sealed password is opened in it. Code
// that connects with a settings record in any other way reads the password
// through senha_pec.
Registro sem_chaves_internas(const Registro& config);
// libpq keywords from a parameter map (values as text; cursor_factory and
// keys beginning with "_" left out).
db::Keywords keywords_de(const Registro& kw);

// ---------------------------------------------------------------- cursors

enum class EstadoTransacao { ocioso, ativo, em_transacao, com_erro, desconhecido };

// Statement runner on a PEC session. When `esus_timeout_ms` is set (and not
// 0) and the session is in transaction mode with no transaction open, the
// first statement is preceded by SET LOCAL statement_timeout.
class Cursor {
public:
  explicit Cursor(db::Connection& c, std::optional<int> esus_timeout_ms = std::nullopt)
      : conn_(&c), esus_timeout_ms(esus_timeout_ms) {}
  Cursor& execute(std::string_view query, const db::Params& vars = {});
  std::optional<db::Row> fetchone();
  db::Rows fetchall();
  db::Rows fetchmany(std::size_t n);
  std::int64_t rowcount() const { return last_.affected; }
  const std::vector<std::string>& columns() const { return last_.columns; }
  void close() {}

private:
  db::Connection* conn_;
  db::Result last_;
  std::size_t next_ = 0;

public:
  std::optional<int> esus_timeout_ms;
};

// A named server-side cursor (DECLARE ... NO SCROLL CURSOR) in the current
// transaction; closed on the server when it goes out of scope.
class CursorNomeado {
public:
  CursorNomeado(db::Connection& c, std::string nome);
  ~CursorNomeado();
  CursorNomeado(CursorNomeado&& other) noexcept;
  CursorNomeado& operator=(CursorNomeado&&) = delete;
  CursorNomeado(const CursorNomeado&) = delete;

  const std::string& nome() const { return nome_; }
  void execute(std::string_view query, const db::Params& vars = {});
  db::Rows fetchmany(std::size_t n);
  std::optional<db::Row> fetchone();
  db::Rows fetchall();
  void close();
  std::size_t itersize = 2000;

private:
  db::Connection* conn_;
  std::string nome_;
  bool aberto_ = false;
};

// ---------------------------------------------------------------- connections

// A PEC session as callers see it (own session or borrowed one).
class Conexao {
public:
  virtual ~Conexao() = default;
  virtual db::Connection& db() = 0;
  // Transactions of the session are read-only on the server.
  virtual bool readonly() const = 0;
  virtual bool autocommit() const = 0;
  virtual void set_autocommit(bool on) = 0;
  virtual bool closed() const = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual EstadoTransacao estado_transacao() const = 0;
  virtual Cursor cursor() = 0;
  virtual CursorNomeado cursor(std::string nome) = 0;
  virtual std::string host() const = 0;
  virtual std::string port() const = 0;
  virtual std::string dbname() const = 0;

  // Scope use: runs `f` with the session in its transaction; commits on a
  // normal end, rolls back when `f` throws (the error goes on).
  template <class F>
  auto transacao(F&& f) {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, Conexao&>>) {
        f(static_cast<Conexao&>(*this));
        if (db().in_transaction()) commit();
      } else {
        auto r = f(static_cast<Conexao&>(*this));
        if (db().in_transaction()) commit();
        return r;
      }
    } catch (...) {
      try {
        if (!closed()) rollback();
      } catch (...) {
      }
      throw;
    }
  }
};

// A session of its own (dedicated connections, and the session inside a
// borrowed connection).
class ConexaoPec final : public Conexao {
public:
  ConexaoPec(std::unique_ptr<db::Connection> c, bool readonly);
  ~ConexaoPec() override;
  db::Connection& db() override { return *c_; }
  bool readonly() const override;
  bool autocommit() const override { return c_->autocommit(); }
  void set_autocommit(bool on) override { c_->set_autocommit(on); }
  bool closed() const override { return c_->closed(); }
  void commit() override { c_->commit(); }
  void rollback() override { c_->rollback(); }
  EstadoTransacao estado_transacao() const override;
  Cursor cursor() override { return Cursor(*c_); }
  CursorNomeado cursor(std::string nome) override { return CursorNomeado(*c_, std::move(nome)); }
  std::string host() const override;
  std::string port() const override;
  std::string dbname() const override;
  void close();

private:
  std::unique_ptr<db::Connection> c_;
  bool readonly_;
};

struct _Origem;

// A connection borrowed from a client pool. `close` gives it back (once);
// `descartar` before `close` keeps a broken session out of the pool.
// Destroyed without `close`, it logs a warning and gives itself back.
class Emprestada final : public Conexao {
public:
  Emprestada(std::unique_ptr<ConexaoPec> conexao, std::shared_ptr<_Origem> dono, bool reaproveitada,
             std::optional<int> timeout_ms = std::nullopt, std::optional<int> aplicado_ms = std::nullopt);
  ~Emprestada() override;
  Emprestada(const Emprestada&) = delete;
  Emprestada& operator=(const Emprestada&) = delete;

  // The borrowed session's cursor; in transaction mode with a statement
  // timeout asked for, each transaction starts with SET LOCAL statement_timeout.
  Cursor cursor() override;
  // Server-side named cursor, unchanged.
  CursorNomeado cursor(std::string nome) override;
  void close();
  void descartar() { _quebrada = true; }
  bool reaproveitada() const { return reaproveitada_; }
  bool devolvida() const { return _devolvida; }
  std::optional<int> timeout_ms() const { return _timeout_ms; }
  std::optional<int> aplicado_ms() const { return _aplicado_ms; }
  ConexaoPec& conexao() { return pec(); }

  db::Connection& db() override { return pec().db(); }
  bool readonly() const override { return pec().readonly(); }
  bool autocommit() const override { return pec().autocommit(); }
  void set_autocommit(bool on) override { pec().set_autocommit(on); }
  bool closed() const override { return !_c || _c->closed(); }
  void commit() override { pec().commit(); }
  void rollback() override { pec().rollback(); }
  EstadoTransacao estado_transacao() const override { return pec().estado_transacao(); }
  std::string host() const override { return pec().host(); }
  std::string port() const override { return pec().port(); }
  std::string dbname() const override { return pec().dbname(); }

private:
  friend struct _Origem;
  // The session; std::logic_error once given back.
  ConexaoPec& pec() const;
  std::unique_ptr<ConexaoPec> _c;
  std::shared_ptr<_Origem> _dono;
  bool _devolvida = false;
  bool _quebrada = false;
  double _inicio;
  std::optional<int> _timeout_ms;
  std::optional<int> _aplicado_ms;
  bool reaproveitada_;
};

// ---------------------------------------------------------------- borrowing

struct OpcoesAbrir {
  std::optional<long long> timeout;            // connect timeout, seconds
  std::optional<int> statement_timeout_ms;     // statement timeout of this borrow
};

// Borrows a pooled read-only session. Throws db::DbError "Base vazia." for
// an unusable base, EsusOcupado when the pool stays full past the wait, and
// the access layer's error when a session cannot be opened.
std::unique_ptr<Emprestada> abrir(std::string_view base, const Registro& config, std::string_view modulo,
                                  const OpcoesAbrir& opcoes = {});

struct OpcoesDedicada {
  std::optional<long long> timeout;
  bool somente_leitura = true;  // a caller that must write passes false
  std::string motivo;           // what the session is for (logs only)
};

// A session outside the pool, in transaction mode, owned and closed by the caller.
std::unique_ptr<ConexaoPec> abrir_dedicada(std::string_view base, const Registro& config, std::string_view modulo,
                                           const OpcoesDedicada& opcoes = {});

// ---------------------------------------------------------------- maintenance and status

void _podar_todos();
void fechar_tudo();
// One record per pool: base, config (fingerprint), abertas, emprestadas, ociosas.
std::vector<Registro> situacao();
void _garantir_flush();
bool _manutencao_ativa();

// ---------------------------------------------------------------- drops and retries

// True when `exc` is a dropped connection worth repeating the work for.
bool e_queda_de_conexao(const std::exception& exc, const Conexao* conexao = nullptr);

struct OpcoesLer {
  std::string motivo;                        // what the reading is for (logs)
  std::optional<long long> timeout;          // connect timeout, seconds
  std::optional<std::string> expected_ibge;  // accepted; no check is attached to it
  std::optional<int> statement_timeout_ms;
};

void _ler(std::string_view base, std::string_view modulo, const Registro& config,
          const std::function<void(Emprestada&)>& funcao, const OpcoesLer& opcoes);

// Borrows, runs `funcao(Emprestada&)`, gives back and returns its result;
// repeats after a dropped connection (funcao at most three times, a failed
// borrow repeated at most once).
template <class F>
auto ler(std::string_view base, std::string_view modulo, const Registro& config, F&& funcao,
         const OpcoesLer& opcoes = {}) {
  using R = std::invoke_result_t<F, Emprestada&>;
  if constexpr (std::is_void_v<R>) {
    _ler(base, modulo, config, [&](Emprestada& c) { funcao(c); }, opcoes);
  } else {
    std::optional<R> out;
    _ler(base, modulo, config, [&](Emprestada& c) { out.emplace(funcao(c)); }, opcoes);
    return std::move(*out);
  }
}

void _repetir_se_cair(const std::function<void()>& chamada, std::string_view base, std::string_view modulo,
                      int tentativas);

template <class F>
auto repetir_se_cair(F&& chamada, std::string_view base, std::string_view modulo, int tentativas = 3) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    _repetir_se_cair([&] { chamada(); }, base, modulo, tentativas);
  } else {
    std::optional<R> out;
    _repetir_se_cair([&] { out.emplace(chamada()); }, base, modulo, tentativas);
    return std::move(*out);
  }
}

// The base named by a settings record for metering and logs: `_cliente`,
// else `dbname`, else empty.
std::string _base_do_registro(const Registro& config);

// Wraps an operation whose first argument is the PEC settings record so that
// it is repeated after a dropped connection.
template <class F>
auto refazer_se_cair(std::string modulo, F operacao, int tentativas = 3) {
  return [modulo = std::move(modulo), operacao = std::move(operacao), tentativas](const Registro& config,
                                                                                 auto&&... resto) {
    return repetir_se_cair([&] { return operacao(config, resto...); }, _base_do_registro(config), modulo,
                           tentativas);
  };
}

// Answer of a schema lookup about the session's server and database, kept
// for ESQUEMA_SEGUNDOS (a false or empty answer too).
nlohmann::ordered_json esquema_guardado(const Conexao& conexao, const std::vector<std::string>& chave,
                                        const std::function<nlohmann::ordered_json()>& consultar);

// ---------------------------------------------------------------- usage metering

bool medicao_ativa();
void _medir(std::string_view base, std::string_view modulo,
            std::initializer_list<std::pair<std::string_view, double>> valores);

struct ChaveMedicao {
  std::int64_t janela;
  std::string base;
  std::string modulo;
  bool operator==(const ChaveMedicao&) const = default;
};
using Medicoes = std::vector<std::pair<ChaveMedicao, std::vector<std::pair<std::string, double>>>>;
Medicoes _retirar_medicoes();
// Writes the pending counters; returns how many (hour, base, module) entries.
int gravar_medicoes();
void _gravar_ao_sair();
// Usage per base and module over the last `dias` days.
db::Rows resumo(int dias = 7, std::optional<std::string> base = std::nullopt);

// ---------------------------------------------------------------- clock (tests)

// Monotonic seconds and Unix seconds as this layer sees them.
double _agora();
double _agora_unix();
// Moves both clocks forward (tests only).
void _avancar_relogio(double segundos);
// Forgets the cached settings (tests only).
void _esquecer_config();

}  // namespace quorvel::pec
