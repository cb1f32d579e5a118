// The process's idle pool of own-database connections.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace quorvel::db {

// Idle connections kept per process for reuse. Lends the connection returned
// last; probes one that rested for more than CONFERIR_APOS_S, or on which the
// server has spoken since it was returned (ended it); closes those
// idle for more than FECHAR_APOS_S (at lend time and every 60 s from the
// thread "quorvel-db-pool"). While the process's outage notice tells the own
// database away or its login refused, that thread tries a new connection
// every VIGIA_S: the end is told, and the outage's length counted, when the
// database is back, not when a request next needs it (a rested connection
// lent meanwhile ends no refused login). Never limits or waits for lent
// connections.
class PoolQuorvel {
public:
  static constexpr double CONFERIR_APOS_S = 2.0;
  static constexpr double FECHAR_APOS_S = 300.0;
  static constexpr double MANUTENCAO_S = 60.0;
  static constexpr double VIGIA_S = 1.0;
  static constexpr int VIGIA_CONEXAO_S = 2;  // the connect timeout of its tries
  static constexpr int SONDA_S = 2;          // the bound of a rested connection's probe
  static const Keywords& KEEPALIVES();
  // Monotonic clock in fractional seconds (replaceable by tests).
  using Clock = std::function<double()>;

  PoolQuorvel();
  ~PoolQuorvel();  // stops the maintenance thread, closes the idle connections
  PoolQuorvel(const PoolQuorvel&) = delete;
  PoolQuorvel& operator=(const PoolQuorvel&) = delete;

  static bool ativo();  // QUORVEL_V2_DB_POOL, read at every call
  int maximo() const;   // QUORVEL_V2_DB_POOL_OCIOSAS clamped to 1..32, read at every call
  std::string nome_do_processo();
  static bool real(const Connection* c);  // opened by the module's own connect()
  static void fechar(std::unique_ptr<Connection> c);
  // The probe of a rested connection (SELECT 1 within SONDA_S, the
  // thread's deadline first): throws its failure.
  static void sondar(Connection& c);
  // Whether the server has sent anything on the idle connection `c` (its
  // socket is readable): an idle session has nothing to hear but its end.
  static bool servidor_falou(Connection& c);

  std::unique_ptr<Connection> emprestar();
  void devolver(std::unique_ptr<Connection> c) noexcept;
  int podar();
  void garantir_manutencao();
  // One look of the maintenance thread while an outage is told: a new
  // connection tried, and kept when it opens.
  void vigiar();
  // Ends the maintenance thread and waits for it (at exit, and when the pool
  // goes); a later return starts none.
  void parar_manutencao();
  void fechar_tudo();
  nlohmann::ordered_json situacao();

  void set_clock(Clock clock);  // tests
  bool manutencao_ativa() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's pool.
PoolQuorvel& pool();

// Status of the process pool: {"ociosas": n, "maximo": n, "ativo": bool}.
nlohmann::ordered_json situacao_do_pool();
void fechar_pool();

// Test hook. A replacement connection factory makes the pool step aside
// (every borrow calls it with no keywords; an empty function restores the
// module's own connect).
using ConnectFactory = std::function<std::unique_ptr<Connection>(const Keywords&)>;
void set_connect_factory(ConnectFactory factory);

}  // namespace quorvel::db
