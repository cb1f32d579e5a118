// The demonstration installation on the local cluster: a synthetic e-SUS
// APS PEC database, the client "demo" pointed at it through a read-only
// role, a municipal user of every module page, and the first loads. Each
// step can run again: what is fresh is kept, nothing is made twice.
//
// The cluster is reached as its superuser through QUORVEL_TEST_PG_URI (the
// generator reads it too); the system's own database through the
// installation's configuration file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/record_fields.hpp"

namespace quorvel::demo {

using json = nlohmann::ordered_json;

// The text of `row`'s `key` ("" when it is missing or null).
inline std::string text(const json& row, const char* key) { return auth::text_of(row, key); }

inline constexpr const char* PEC_DATABASE = "quorvel_demo_pec";
inline constexpr const char* READER_ROLE = "quorvel_demo_leitor";
inline constexpr const char* CLIENT_ALIAS = "demo";
inline constexpr const char* CLIENT_NAME = "Demonstração";
inline constexpr const char* USER_LOGIN = "demo";
inline constexpr const char* CO_IBGE = "3550308";
inline constexpr long DEFAULT_PESSOAS = 20000;

// Progress for the person at the terminal (standard error).
void say(const std::string& line);

// One superuser session on a database of the cluster, autocommit.
class Cluster {
public:
  explicit Cluster(const std::string& dbname = "postgres");
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  // Runs one statement; values bound as $1, $2, ...; rows as text (NULL as
  // nothing).
  std::vector<std::vector<std::optional<std::string>>> query(const std::string& sql,
                                                             const std::vector<std::string>& values = {});
  void exec(const std::string& sql, const std::vector<std::string>& values = {}) { query(sql, values); }
  // A literal or an identifier quoted by the server's rules.
  std::string literal(const std::string& text);
  std::string identifier(const std::string& name);
  // The role's stored password form (SCRAM), computed here: the clear text
  // never reaches the server.
  std::string scram_verifier(const std::string& role, const std::string& password);
  // Connection keywords of the cluster (host, port, user, ...).
  static std::string host();
  static int port();

private:
  struct Conn;
  Conn* conn_;
};

// What the generation wrote in the comment of the demo PEC database.
struct PecStamp {
  std::string ultimo_dia;  // last day of the history, YYYY-MM-DD
  std::string gerado_em;   // when it was made (UTC, ISO 8601)
  long pessoas = 0;
  std::string co_ibge;
};
// The stamp of the demo PEC, or none when the database is missing or
// carries no stamp.
std::optional<PecStamp> pec_stamp();
// Persons of the demo municipality: QUORVEL_DEMO_PESSOAS, else 20,000.
long requested_pessoas();

// The read-only role's rights on the demo PEC: CONNECT on it, USAGE of its
// schema and SELECT on its tables, nothing for PUBLIC. Does nothing while the
// role does not exist.
void grant_reader(const std::string& dbname);

// The installation's global administrator as a request context (the one
// the clients, users and load pages act for).
json administrator_context();

// Whether the first load `tarefa` of the period (a quadrimestre, a PBF
// period, a year; empty for the active allocations) stands whole for the
// client `base` since `since` (the demo PEC's making, ISO 8601: the moment
// it was put in place), judged from the load's own lasting records (update
// controls, the production summary's control of every fact sheet, the cache
// of active allocations), not from the board's run log. A load that began
// before `since` read, at least in part, the PEC it replaced: it is not made.
bool load_made(const std::string& tarefa, const std::string& periodo, const std::string& base,
               const std::string& since);

// The load of the demo client under way now ("<task> (execução <id>)"), or
// none: a run's open client row of the client's base whose load lives.
std::optional<std::string> demo_load_running();
// Waits until no load of the demo client runs and `hold` (asked each time
// none runs) says the PEC is held for its swap; says now and then what it
// waits for. 0 once held, or the number of the signal (SIGINT, SIGTERM) that
// stopped the demo meanwhile. The own database away is waited for.
int wait_for_demo_loads(const std::function<bool()>& hold);

// The steps; each returns the program's exit status.
int run_pec(bool force);
int run_client(bool new_password);
int run_loads(long max_seconds);

namespace detail {

// How a first load of the demo ended, once its run `run_id` has closed (or
// left the board's log, which only a closed run does): verdict "made" when
// the load stands whole on the current PEC (load_made), whatever the run's
// record says; "partial" when the run ended well or left the log and the
// load is not whole; else the run's status, with its message in `words`.
struct LoadEnd {
  std::string verdict, words;
};
LoadEnd follow_load(long long run_id, const std::string& tarefa, const std::string& periodo, const std::string& label,
                    const std::string& base, const std::string& since, std::chrono::steady_clock::time_point deadline);

}  // namespace detail

}  // namespace quorvel::demo
