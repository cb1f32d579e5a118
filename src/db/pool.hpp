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
// lent meanwhile ends no refused login); while the database is known away
// it is the only one trying, every borrow refused at once. Never limits or
// waits for lent connections.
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

  // Lends an idle connection or a new one. While the own database is known
  // away (fora_conhecido) it fails at once with FORA_CONHECIDO, told as the
  // database away. A rested connection that fails its probe is closed, those
  // that rested as long with it when the probe went unanswered, and the
  // borrow goes on to the next or a new one: only a new connection that
  // cannot be opened fails the borrow as the outage.
  std::unique_ptr<Connection> emprestar();
  // Whether a borrow is refused at once: the process's outage notice tells
  // the own database away, the pool's own last try (a new connection given
  // the time of a look, or the maintenance thread's look) met it so on the
  // configuration's connection still in force, and the maintenance thread
  // runs to find the end. A slow statement that began the outage alone does
  // not: the next borrow still tries.
  bool fora_conhecido();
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
  // Opens a new connection by `open`, remembering whether the database was away.
  std::unique_ptr<Connection> abrir_nova(const std::function<std::unique_ptr<Connection>()>& open);
  // Closes every idle connection that rested past CONFERIR_APOS_S.
  void descartar_repousadas();
  // A try of the pool's met the database away, on the configuration's connection of now.
  void seen_away();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a borrow refused at once says (SQLSTATE 08001, the database away).
inline constexpr const char* FORA_CONHECIDO =
    "banco de dados fora do ar (queda ja conhecida; a vigia do pool procura a volta)";

// The process's pool.
PoolQuorvel& pool();
// Whether the process's pool refuses its borrows at once (PoolQuorvel::fora_conhecido).
bool own_database_known_away();

// Status of the process pool: {"ociosas": n, "maximo": n, "ativo": bool}.
nlohmann::ordered_json situacao_do_pool();
void fechar_pool();

// Test hook. A replacement connection factory makes the pool step aside
// (every borrow calls it with no keywords; an empty function restores the
// module's own connect).
using ConnectFactory = std::function<std::unique_ptr<Connection>(const Keywords&)>;
void set_connect_factory(ConnectFactory factory);

}  // namespace quorvel::db
