// Access to the system's own PostgreSQL database.
//
// Statements are written with libpq placeholders ($1 .. $n) and a plain '%';
// values always travel as bound parameters. Table and column names built
// from data go only through safe_identifier / safe_base_suffix / quote_ident.
//
// Connections run in transaction mode: the wrapper sends BEGIN before the
// first statement after a commit or rollback and tracks whether a
// transaction is open. Rows are ordered_json objects in column order, typed
// by the result column's OID (int2/4/8 -> integer, float4/8 -> number,
// numeric -> number unless it does not fit a double exactly, then text,
// bool, json/jsonb -> parsed JSON, date/time types -> ISO text as the
// server writes it, everything else -> text, NULL -> null).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

struct pg_conn;
struct pg_result;

namespace quorvel::db {

using Row = nlohmann::ordered_json;  // always an object
using Rows = std::vector<Row>;
using Keywords = std::map<std::string, std::string>;

// A structured value sent as JSON text (for json/jsonb columns).
struct JsonParam {
  nlohmann::ordered_json value;
};
JsonParam json_param(nlohmann::ordered_json value);

// One bound parameter. NULL, bool, integer, double, text or JSON.
class Param {
public:
  Param() : v_(nullptr) {}
  Param(std::nullptr_t) : v_(nullptr) {}
  Param(bool b) : v_(b) {}
  Param(int i) : v_(static_cast<std::int64_t>(i)) {}
  Param(long i) : v_(static_cast<std::int64_t>(i)) {}
  Param(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Param(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Param(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Param(double d) : v_(d) {}
  Param(const char* s) : v_(nullptr) {
    if (s) v_ = std::string(s);
  }
  Param(std::string s) : v_(std::move(s)) {}
  Param(std::string_view s) : v_(std::string(s)) {}
  Param(JsonParam j) : v_(std::move(j)) {}
  template <class T>
  Param(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = Param(*o);
  }
  // A JSON scalar becomes the matching parameter; arrays/objects become JSON text.
  static Param from_json(const nlohmann::ordered_json& j);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // Text form sent to the server (empty optional for NULL).
  std::optional<std::string> text() const;

private:
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, JsonParam> v_;
};
using Params = std::vector<Param>;

// A database error: SQLSTATE and the server's primary message.
class DbError : public std::runtime_error {
public:
  DbError(std::string message, std::string sqlstate)
      : std::runtime_error(std::move(message)), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }  // "" when not from the server
  bool undefined_table() const { return sqlstate_ == "42P01"; }

private:
  std::string sqlstate_;
};

// Result of one statement.
struct Result {
  Rows rows;
  std::vector<std::string> columns;
  std::int64_t affected = 0;  // rows changed by INSERT/UPDATE/DELETE, or returned
  bool has_rows = false;      // the statement produced a result set
};

// One libpq connection (RAII). Not for use by two threads at once.
class Connection {
public:
  // Opens a connection with the given keywords (libpq names).
  static std::unique_ptr<Connection> open(const Keywords& keywords);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement (BEGIN is sent first when in transaction mode and no
  // transaction is open). Throws DbError.
  Result exec(std::string_view sql, const Params& params = {});
  // Runs a statement whose rows are handed to `on_row` one by one without
  // keeping them (single-row mode).
  void exec_each(std::string_view sql, const Params& params, const std::function<void(const Row&)>& on_row);

  void commit();
  void rollback();
  bool in_transaction() const { return in_tx_; }
  bool autocommit() const { return autocommit_; }
  void set_autocommit(bool on);  // refused while a transaction is open
  bool closed() const;           // closed by us or broken
  void close();
  pg_conn* native() { return conn_; }
  // Number of statements sent to the server (BEGIN/COMMIT/ROLLBACK included).
  std::uint64_t round_trips() const { return round_trips_; }
  // Number of waits for the server's answer. The BEGIN that opens a
  // transaction travels with the first statement, and the reset of a returned
  // connection sends its ROLLBACK and DISCARD ALL together, so this is at
  // most round_trips().
  std::uint64_t exchanges() const { return exchanges_; }

  // Rolls back, runs DISCARD ALL in autocommit and leaves autocommit off
  // (also when the reset fails). Used before a connection goes back idle.
  void reset_for_pool();

private:
  friend class Cursor;
  friend struct ConnectionAccess;
  explicit Connection(pg_conn* c) : conn_(c) {}
  void simple(const char* sql);
  void ensure_open() const;
  void track_transaction();
  std::shared_ptr<pg_result> run(std::string_view sql, const Params& params);
  std::shared_ptr<pg_result> pipelined(const char* first, const char* second, const Params* params);
  pg_conn* conn_ = nullptr;
  bool in_tx_ = false;
  bool autocommit_ = false;
  bool genuine_ = false;  // opened by connect(), not by a replacement factory
  std::uint64_t round_trips_ = 0;
  std::uint64_t exchanges_ = 0;
};

// Opens an unpooled connection owned by the caller: the configuration's
// keywords (config::database_kwargs) with `extras` replacing any of the
// same name. Own-database connections carry the lock timeout setting
// (lock_timeout_ms(); 0 when opened inside a SchemaMigrationScope) ahead of
// any `options` the caller gives, and client_encoding UTF8 unless given.
// "row_factory"/"cursor_factory" are refused (std::invalid_argument): the
// row shape is fixed.
std::unique_ptr<Connection> connect(const Keywords& extras = {});

// --- Pool ------------------------------------------------------------------
// Idle connections kept per process for reuse. Lends the connection returned
// last; probes one that rested for more than CONFERIR_APOS_S; closes those
// idle for more than FECHAR_APOS_S (at lend time and every 60 s from the
// thread "quorvel-db-pool"). Never limits or waits for lent connections.
class PoolQuorvel {
public:
  static constexpr double CONFERIR_APOS_S = 2.0;
  static constexpr double FECHAR_APOS_S = 300.0;
  static constexpr double MANUTENCAO_S = 60.0;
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
  static bool viva(Connection& c);

  std::unique_ptr<Connection> emprestar();
  void devolver(std::unique_ptr<Connection> c) noexcept;
  int podar();
  void garantir_manutencao();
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

// Test hooks. A replacement connection factory makes the pool step aside
// (every borrow calls it with no keywords; an empty function restores the
// module's own connect). The observer sees every statement text sent by any
// connection, BEGIN/COMMIT/ROLLBACK and savepoints included.
using ConnectFactory = std::function<std::unique_ptr<Connection>(const Keywords&)>;
void set_connect_factory(ConnectFactory factory);
using StatementObserver = std::function<void(const Connection&, std::string_view)>;
void set_statement_observer(StatementObserver observer);

// Lock timeout of own-database connections in milliseconds:
// QUORVEL_V2_DB_LOCK_TIMEOUT_MS, default 300000; 0 means none.
long lock_timeout_ms();

// --- Request scope and cursor ----------------------------------------------
// The cursor handed to a block; it runs statements on the block's connection.
class Cursor {
public:
  explicit Cursor(Connection& c) : conn_(c) {}
  Cursor& execute(std::string_view sql, const Params& params = {});
  std::optional<Row> fetchone();  // next row of the last statement, or none
  Rows fetchall();                // the remaining rows of the last statement
  std::int64_t rowcount() const { return last_.affected; }
  const std::vector<std::string>& columns() const { return last_.columns; }
  Connection& connection() { return conn_; }

private:
  Connection& conn_;
  Result last_;
  size_t next_ = 0;
  std::shared_ptr<void> set_;  // rows of the last statement, converted on demand
  size_t total_ = 0;
};

// Binds one pooled connection to a unit of work (a request). Nested scopes
// without `independent` do nothing.
class RequestConnectionScope {
public:
  explicit RequestConnectionScope(bool independent = false);
  ~RequestConnectionScope();
  RequestConnectionScope(const RequestConnectionScope&) = delete;
  RequestConnectionScope& operator=(const RequestConnectionScope&) = delete;

private:
  std::shared_ptr<void> state_;
  std::shared_ptr<void> previous_;
  bool active_ = false;
};

// Runs `block` with a cursor: outermost blocks commit (when `commit`) or roll
// back; nested blocks inside a scope are savepoints quorvel_sp_N.
void cursor(bool commit, const std::function<void(Cursor&)>& block);
inline void cursor(const std::function<void(Cursor&)>& block) { cursor(false, block); }

// --- Query helpers -----------------------------------------------------------
std::optional<Row> fetch_one(std::string_view query, const Params& params = {});
Rows fetch_all(std::string_view query, const Params& params = {});
void execute(std::string_view query, const Params& params = {});
bool table_exists(std::string_view table);

// Identifier filters: letters of any script, Unicode numerics and '_'.
std::string safe_identifier(std::string_view value);   // "Identificador vazio." / "Identificador nao pode iniciar com numero."
std::string safe_base_suffix(std::string_view value);  // "Base vazia."; always begins with '_'
// A double-quoted identifier for composing SQL from a fixed or filtered name.
std::string quote_ident(std::string_view name);
// A per-client table name (prefix + client suffix) as PostgreSQL keeps the
// unquoted name: ASCII letters folded to lower case, cut to 63 bytes on a
// character boundary. `client_table` gives it quoted, ready for SQL.
std::string client_table_name(std::string_view prefix, std::string_view suffix);
std::string client_table(std::string_view prefix, std::string_view suffix);

// --- Schema version gate -----------------------------------------------------
inline constexpr int CURRENT_SCHEMA_VERSION = 28;
bool schema_changes_allowed();
void reset_schema_version_cache();
void require_current_schema();  // throws std::runtime_error with the Portuguese refusal
class SchemaMigrationScope {
public:
  SchemaMigrationScope();
  ~SchemaMigrationScope();
  SchemaMigrationScope(const SchemaMigrationScope&) = delete;
  SchemaMigrationScope& operator=(const SchemaMigrationScope&) = delete;

private:
  bool previous_;
};

}  // namespace quorvel::db
