// The end of a report's load cut off before its end, whoever drove it (a
// person's manual generation or a round of the indicator load scheduler)
// and whatever cut it (its window, the PEC or the own database gone, the
// page limit, an answer it could not use): one set of words, one close.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::db {
class Cursor;
}

namespace quorvel::indicators {

// "Carga interrompida antes do fim: <cause>. Execute a carga novamente."
inline constexpr const char* CUT_OFF_CONTROL_PREFIX = "Carga interrompida antes do fim: ";
inline constexpr const char* CUT_OFF_CONTROL_SUFFIX = "Execute a carga novamente.";
std::string cut_off_control_message(const std::string& cause);

// The cause of a load stopped because the load service stopped (its clean
// stop, or a driver that finds it no longer answering).
inline constexpr const char* SERVICE_STOPPED_CAUSE = "o serviço de cargas foi parado";

// The cause of an abandoned load (its control still "running" long after its
// last page) that another load of the report, of `quad`, closes as it starts.
std::string superseded_cause(const std::string& quad);

// How long a load cut off while the own database is away waits for it to
// write how it ended (its control, its run's end) before it leaves that to
// the load worker's recovery: QUORVEL_BUILD_CARGA_END_WAIT_SECONDS, default 60.
std::chrono::seconds end_wait();

// The update-control record (panel, report) a report key of a load writes:
// "fiscal" (Tarnel 360) is the production panel's "Resumo", the indicator
// reports their own record of the indicator panel.
struct ReportControl {
  std::string painel, report;
};
ReportControl report_control(const std::string& report);

// Closes the client's control of `quad` when it still says "running": "error"
// in the cut's words for `cause` (the page key set to `last_id`, the page
// to run again; none keeps the stored key and state), after any page of the
// client's loads still being written. With a load key (`owner`), only while
// that load still holds the report: a control another load has taken since
// is that load's. True when the close was written (closed or nothing to
// close); a failure is logged. While the own database is away it tries again
// for up to `wait`.
bool close_cut_off_load(const ReportControl& control, const std::string& base, const std::string& quad,
                        std::optional<std::int64_t> last_id, const std::string& cause,
                        std::chrono::seconds wait = std::chrono::seconds(0), const std::string& owner = "");

// Whether a later page's failure is its PEC session lost: the PEC ended it
// (its backend terminated, the server shut down) or the connection dropped
// under the page. Such a page is a cut like any other.
bool pec_session_lost(const std::exception& e);
// The words a load page's failure leaves on its control: for a later page
// whose PEC session was lost, the cut's words for `shown`; else `shown`.
std::string page_failure_control_text(bool later_page, const std::exception& e, const std::string& shown);

// --- one load of a report at a time ------------------------------------------
// What a load fills before it publishes (a report's per-client rows of its
// open months, the registration's stage table, the production panel's
// staging) belongs to the client and the report, whatever the quadrimestre;
// so does what it publishes. One load of a report of a client runs at a time,
// across its quadrimestres:
//   - a first page while a load of the report of any quadrimestre is running
//     (fresh) is refused in LOAD_IN_PROGRESS_MESSAGE's words, writing nothing;
//   - a first page that starts a load closes every other control of the
//     report still "running" (its load abandoned: stale; the production
//     panel's generation supersedes any unfinished one) in its words, and
//     its control keeps its start (`carga_iniciada_em`), the keys of the
//     loads it so took the report from while they ran (`substituidas`) and
//     the key of the load that held the control before it (`carga_anterior`),
//     so their later pages are told why they stop, and by which load;
//   - a later page runs only while its control is still "running" under its
//     load's key, checked before the page reads anything (claim_report_page)
//     and again in the statement that writes its progress (set_load_control),
//     in the transaction that holds the page's rows: a page refused there
//     rolls back whatever it wrote, and answers in the words of its cause
//     (refused_page_message): another load took the report over, its load
//     was closed (by a recovery, a stop, a cut), or its key is none the
//     report knows (missing, or made up).
// Each load has a key of its own (new_load_key), which its driver sends with
// every page ("carga_id"); the first page writes it on the report's control
// (`carga_dona`). The key of a load a recorded run drives names that run, so
// the run's close ends every control its loads hold and a control whose run
// has ended holds its report no more (load_key_run_sql). A session lock of
// the report (all its quadrimestres) held for the page's length, on the
// page's own connection, keeps the pages of two loads of the report apart.
inline constexpr const char* LOAD_CLOSED_MESSAGE =
    "Carga parada: esta carga já foi encerrada; nada desta página foi gravado.";
inline constexpr const char* UNKNOWN_LOAD_KEY_MESSAGE =
    "Página recusada: a chave de carga informada (carga_id) não é de nenhuma carga deste indicador; nada foi "
    "gravado.";
inline constexpr const char* MISSING_LOAD_KEY_MESSAGE =
    "Página recusada: a página não informa a chave da sua carga (carga_id), que a carga em andamento deste "
    "indicador exige; nada foi gravado.";
// The words of a load whose report another load took over: that load's
// quadrimestre and, when known, its start in the host's local time.
// "Carga substituída: outra carga deste indicador (Q3.2026, iniciada às 14:05
// de 12/05/2026) assumiu o relatório; nada mais desta carga foi gravado."
std::string taken_over_message(const std::string& taker_quad, const std::string& taker_started_at);
// The answer's key that tells a page refused so (with status 409), and the
// one that names its cause (load_refusal_reason).
inline constexpr const char* LOAD_TAKEN_KEY = "carga_assumida";
inline constexpr const char* LOAD_REFUSAL_REASON_KEY = "motivo";
inline constexpr int REPORT_PAGE_LOCK_NAMESPACE = 47435;
// A fresh load key: 32 random hexadecimal digits, after "<run id>:" when the
// load belongs to the recorded run `run` (carga_quorvel_execucoes).
std::string new_load_key(std::optional<long long> run = std::nullopt);
// SQL expression: the run (`id_execucao`, BIGINT) a load key `key_sql` names
// (new_load_key); NULL for a key that names none (none given, or a key of a
// load without a recorded run).
std::string load_key_run_sql(const std::string& key_sql);

enum class PageClaim {
  ours,         // the page may run
  busy,         // a first page while a page of another load of the report is being written
  taken,        // a later page of a load whose report another load took over
  closed,       // a later page of a load closed since (a recovery, a stop, a cut), or never begun
  unknown_key,  // a later page whose key is no load of the report's
  missing_key,  // a later page without a key, while the report is held under one
};
// A page's claim with, when another load took the report over, that load.
struct ReportClaim {
  ReportClaim(PageClaim c = PageClaim::ours) : claim(c) {}
  PageClaim claim;
  std::string taker_quad, taker_started_at;
};
// The words of a refused later page (taken, closed, unknown or missing key).
std::string refused_page_message(const ReportClaim& claim);
// The answer's `motivo` of a refusal, and back ("" and anything else:
// closed, as an answer that names no cause was told before).
std::string load_refusal_reason(PageClaim claim);
PageClaim load_refusal_claim(std::string_view reason);
// On `cur` (the page's own connection, which keeps the lock until it goes
// back): the report's page lock (waited for by a later page, tried by a first
// one) and, for a later page, the check that its control is still running
// under its key (`owner`, "" for none). Writes nothing; leaves no transaction
// open. Throws what the database throws.
ReportClaim claim_report_page(db::Cursor& cur, const std::string& base, const std::string& painel,
                              const std::string& report, const std::string& quad, bool first_page,
                              const std::string& owner);

// The start of a load by its first page, on `cur` under the client's load
// lock (taken here): false, with nothing written, while a load of the report
// of any quadrimestre is in progress (load_in_progress); else the report's
// other "running" controls are closed as superseded, `clear` empties what
// the load fills, and the control of `quad` becomes "running" from `last_id`
// under the request's key. The caller commits.
bool begin_report_load(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report,
                       const std::string& quad, std::int64_t last_id, const std::function<void(db::Cursor&)>& clear);

// A first page superseding the report's other quadrimestres: their controls
// still "running" (with `unfinished`, every one that is not a success, its
// state emptied) become "error" with `message`. Answers how many it closed
// and the keys of the loads among them that were still running, for
// record_taken_loads.
struct SupersededLoads {
  long long closed = 0;
  std::vector<std::string> keys;
};
SupersededLoads supersede_other_quadrimestres(db::Cursor& cur, const std::string& base, const std::string& painel,
                                              const std::string& report, const std::string& quad,
                                              const std::string& message, bool unfinished);
// Once the first page's control of `quad` is written (set_update_control):
// the loads it took the report from (`keys`) are kept on it.
void record_taken_loads(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report,
                        const std::string& quad, const std::vector<std::string>& keys);

// A load page whose write of its progress was refused (set_load_control):
// the page rolls back and answers as claim_report_page's refusal does.
class LoadClosed : public std::runtime_error {
public:
  LoadClosed() : std::runtime_error(LOAD_CLOSED_MESSAGE) {}
};

// The page was refused because its load was closed, another load holds its
// report or its key is none the report knows (the answer's LOAD_TAKEN_KEY):
// the driver stops there. Its text is the answer's words; `claim` their cause.
class LoadTaken : public std::runtime_error {
public:
  LoadTaken(const std::string& message, PageClaim claim) : std::runtime_error(message), claim_(claim) {}
  PageClaim claim() const { return claim_; }
  // Its load was closed under it: whoever closed it wrote its end.
  bool closed_under_it() const { return claim_ == PageClaim::closed; }

private:
  PageClaim claim_;
};
// Whether an answer of the load route is that refusal.
bool load_taken_answer(int status, std::string_view body);
// The refusal an answer told (load_taken_answer): its words and cause.
LoadTaken load_taken_of(std::string_view body);

// One report's load of one client and quadrimestre, as the driver that runs
// it sees it. Its control becomes the load's own once one of its own pages
// was answered (a first page refused because another load runs leaves that
// load's control alone).
class DrivenLoad {
public:
  // `run`: the recorded run the load belongs to, which its key names.
  DrivenLoad(std::string base, std::string report, std::string quad, std::optional<long long> run = std::nullopt);
  // The load's key, sent with each of its pages.
  const std::string& key() const { return key_; }
  void page_answered() { answered_ = true; }
  // The load was cut by `cause`: when it owns its control and that control
  // still says "running", it becomes "error" in the cut's words, so the pages
  // tell no load in progress and the next load starts at once (the stored
  // page key and state stay); a control another load took since stays as
  // that load has it. While the own database is away it tries again
  // for up to end_wait(). Never throws; false when the close could not be
  // written.
  bool end_cut(const std::string& cause) const;

private:
  std::string base_, report_, quad_, key_;
  bool answered_ = false;
};

}  // namespace quorvel::indicators
