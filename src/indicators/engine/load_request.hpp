// What every branch of the engine's request handler works with: the
// request's values (read once by the intake and carried explicitly, never
// through process-wide state), the period context of the quadrimestre, the
// request's own connections, the per-client load lock and the error texts
// of the answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "pec/session.hpp"
#include "platform/http_router.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

// The period context of a quadrimestre ("Q1.2025" ...).
struct LoadContext {
  long long pop = 0;
  int esf = 2000, eap30 = 1500, eap20 = 1000;
  std::string quad;
  std::string startQuad, endQuad;              // YYYY-MM-DD
  std::int64_t startQuadRaw = 0, endQuadRaw = 0;  // YYYYMMDD
  ordered_json generation_scope;
  std::vector<std::string> competencias_liberadas, competencias_bloqueadas;
  std::string processStartQuad, processEndQuad;
  std::int64_t processStartQuadRaw = 0, processEndQuadRaw = 0;
  std::string end_date, two_years_ago, one_year_ago_dt, startQuadDate;  // YYYY-MM-DD
  std::int64_t oneYearsAgoFormatted = 0;
};

// Whether `quad` is text of the form Q1..Q3, a point and four digits.
bool valid_quadrimestre(const ordered_json& quad);
// The population tiers: esf, eap30 and eap20 of a population.
void apply_population_tier(LoadContext& ctx, long long pop);
// The context of a valid quadrimestre; `pop` is the population already read.
LoadContext build_load_context(const std::string& quad, long long pop, bool force_full_quad);
// A population value as a number: 0 for null, "", false and anything that
// is not a whole number.
long long population_number(const ordered_json& value);
// The population of a request: `populacaoIBGE` when given (`sent`), else the
// client's record (its own read; any failure gives 0).
long long request_population(const std::optional<long long>& sent, const std::string& base);
// The client's IBGE code from its record ("" when the client or its code is
// missing); a database failure propagates.
std::string client_co_ibge(const std::string& base);

// The request's values, read from the body once by the intake. The fields
// under "as sent" hold the keys before the intake's checks; the others are
// set by the checks in their order. `body` stays for the forms that a
// branch reads on its own (the nominal lists, the production panel's
// filters, the manual generation).
struct EngineRequest {
  ordered_json body = ordered_json::object();
  bool scheduler_route = false;

  // --- as sent ---
  std::string action;                     // "" when absent or not text
  std::string painel_sent;                // text form; "" when absent or null
  bool required_keys_present = false;     // populacaoIBGE, quad, limit, last_id, base, origem, page_cache, report
  std::optional<std::string> base_sent;   // none when absent or not text
  std::optional<std::string> quad_sent;   // none when absent or not text
  std::optional<std::int64_t> limit_sent, last_id_sent;  // none when not a whole number
  // The population sent: none when null or "" (the client's record is read
  // then), else the number it gives (0 for anything that is not one).
  std::optional<long long> populacao_sent;
  bool full_load_pipeline = false;        // truthy
  bool mark_full_load_complete = false;   // truthy, scheduled-load route only
  bool force_full_quad = false;           // exactly JSON true
  std::string profile_generation_id;      // text form; "" when absent or null
  std::string load_owner;                 // "carga_id", scheduled-load route only; "" when absent

  // --- after the intake's checks ---
  std::string base, quad, origem, report, painel, co_ibge;
  ordered_json page_cache;  // as sent
  std::int64_t limit = 0, last_id = 0;
  bool summary_only = false, force_dashboard_cache_rebuild = false, finalize_fiscal_load = false,
       force_general_cache_rebuild = false, minimal_incremental_response = false;
  std::string requested_fiscal_generation_id;
  std::int64_t statement_timeout_ms = 0;
  ordered_json uniq_started, state;
  std::vector<std::string> allowed_equipes;  // empty: unrestricted
  ordered_json perfis_carga;                 // null: none
  LoadContext load;

  bool page_cache_false() const { return page_cache.is_boolean() && !page_cache.get<bool>(); }
  bool page_cache_true() const { return page_cache.is_boolean() && page_cache.get<bool>(); }
  bool load_page() const { return origem == "dashboard" && page_cache_false(); }
};

// A connection to the own database borrowed from the process pool for one
// request, with the request's statement timeout; rolled back and given
// back when it goes. A load page's connection (`load_owner`, its load's
// key, naming a recorded run: new_load_key) holds the run's page lock
// (settings::run_page_lock_key) while it lives.
class LocalConnection {
public:
  explicit LocalConnection(std::int64_t statement_timeout_ms, const std::string& load_owner = "");
  ~LocalConnection();
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  db::Connection& conn() { return *conn_; }
  db::Cursor& cur() { return cur_; }
  void commit() { conn_->commit(); }
  void rollback();

private:
  std::unique_ptr<db::Connection> conn_;
  db::Cursor cur_;
};

// The open handles of a request (the PEC one only on load pages).
struct Handles {
  std::unique_ptr<LocalConnection> local;
  std::unique_ptr<pec::ConexaoPec> pec;
  void close_pec();
  void close_all();
};

// Statement timeout of public-route connections:
// QUORVEL_V2_PUBLIC_STATEMENT_TIMEOUT_MS (mirrored as
// ORVALIS_PUBLIC_STATEMENT_TIMEOUT_MS), default 30000; 0 means none.
std::int64_t public_statement_timeout_ms();
// The timeout of the request's connections: the scheduled-load route's own
// value, the public default on the public route.
std::int64_t connection_timeout_ms(const EngineRequest& req);

// A JSON answer.
http::Response json_answer(const ordered_json& body, int status = 200);
// {"status": false, "message": ...}.
http::Response refusal_answer(const std::string& message, int status);
// The message of a failed request, on both routes: the fixed prefix and the
// user's text (a refusal of our own, a PEC failure the user can mend, the own
// database's session ended by its server while the server goes on
// (db::own_session_ended: db::BANCO_PROPRIO_SESSAO_ENCERRADA), the own
// database away, or "erro interno (ref. ...)"). The caller writes the
// failure's own line with its trace (log_error); only an internal failure
// adds a line here, the one that gives the reference, as error_log_text
// writes the error. Load pages write the text without the prefix into their
// update-control record.
std::string failure_message(const std::string& prefix, const std::exception& e);
// A load page's failure to write what it read from the PEC, the PEC's query
// having taken `pec_seconds`: failure_message's words, except for the own
// database's session ended by its server while the server goes on
// (db::own_session_ended), told as LOAD_SESSION_ENDED_MESSAGE, followed, when
// the PEC held the page for PEC_HELD_PAGE_SECONDS or more (the time the
// session was left waiting), by the PEC's hold: "O e-SUS APS segurou a página
// por 12 s antes de responder."
inline constexpr const char* LOAD_SESSION_ENDED_MESSAGE =
    "O banco de dados do Quorvel APS encerrou a conexão da carga (sessão encerrada pelo servidor ou conexão perdida) "
    "e voltou a responder; nada desta página foi gravado.";
inline constexpr double PEC_HELD_PAGE_SECONDS = 2.0;
std::string page_failure_message(const std::string& prefix, const std::exception& e, double pec_seconds);
// The answer to a failure of the own database before a load's connection is
// open: "Erro conexão local: " with the user's text, 503 while the database
// server cannot be used, else 500.
http::Response local_database_failure(const std::exception& e);

// --- Per-client load lock ------------------------------------------------------
inline constexpr int LOAD_LOCK_NAMESPACE = 47430;
// The base without its leading underscores.
std::string bare_base(const std::string& base);
// Second key of the lock: CRC-32 of the bare base as a signed number.
int load_lock_key(const std::string& base);
// Takes the transaction advisory lock of the client's load pages (waits).
void lock_client_loads(db::Cursor& cur, const std::string& base);
// Seconds after which a "running" control of no run's load (a page-driven
// one, with no process to judge) counts as abandoned:
// QUORVEL_V2_CARGA_STALE_S (mirrored as ORVALIS_CARGA_STALE_S), default 7200.
long long carga_stale_seconds();
// Whether a load of the report, of any quadrimestre of the client, is in
// progress: a control of it, read locked, is "running" and belongs to no
// load whose run has ended, however long ago it was written (a control of
// no run's load: written within carga_stale_seconds())
// (the run its key names closed or judged ended by settings::ended_run_sql;
// for a control under no run's key, the run that began it judged ended by
// settings::control_of_ended_run_sql).
bool load_in_progress(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report);
// The same judgement, read without locking the controls (an intake that only
// asks).
bool load_under_way(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report);
inline constexpr const char* LOAD_IN_PROGRESS_MESSAGE = "Carga deste indicador ja esta em andamento.";
// Ends the report's load that a failure cut off: its control of `quad`, while
// still "running" under the load's key (`owner`, "" for none), becomes
// "error" with `message` (its page key set to `last_id`, the page to run
// again; none keeps the stored key), so the next load is not refused as one
// in progress. A control closed or taken since is left as it is; answers
// whether one was closed.
bool close_running_load(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report,
                        const std::string& quad, std::optional<std::int64_t> last_id, const std::string& message,
                        const std::string& owner);
// The same on a connection of its own, committed; a failure to write it is
// logged and swallowed (the load's own failure is what its caller hears).
void close_running_load(const std::string& base, const std::string& painel, const std::string& report,
                        const std::string& quad, std::optional<std::int64_t> last_id, const std::string& message,
                        const std::string& owner);

}  // namespace quorvel::indicators
