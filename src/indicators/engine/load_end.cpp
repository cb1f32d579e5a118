/*
 * Decides who owns a report's control and how a load that stops early is closed on it. A load is
 * known by a random key: a beginning load closes the other quadrimestres' running controls and
 * lists their keys on its own, and a later page of a closed load finds its key there and learns
 * who took over. Claims turn into messages and short reasons for the answer, and the reverse
 * functions read them back on the driver's side. Begin, supersede and record share the caller's
 * transaction and their order matters; the page claim and the close of a cut-off load end their
 * own.
 */
#include "indicators/engine/load_end.hpp"

#include <cstdlib>
#include <random>
#include <thread>
#include <utility>

#include "db/error.hpp"
#include "db/error_text.hpp"
#include "db/scope.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/update_control.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "settings/local_time.hpp"

namespace quorvel::indicators {

// A cause "timeout" becomes the prefix, "timeout." and the suffix; one that ends in a period gets
// no second one, and an empty or blank one is told as unknown.
std::string cut_off_control_message(const std::string& cause) {
  std::string text = cause;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  if (text.empty()) text = "motivo desconhecido";
  // A cause told in the cut's words already is not told twice.
  const std::string prefix = CUT_OFF_CONTROL_PREFIX, suffix = CUT_OFF_CONTROL_SUFFIX;
  // The length test comes first: without it a short text would make the suffix position wrap below
  // zero, and prefix and suffix could match the same characters.
  if (text.size() >= prefix.size() + suffix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
    return text;
  if (text.back() != '.') text += '.';
  return std::string(CUT_OFF_CONTROL_PREFIX) + text + " " + CUT_OFF_CONTROL_SUFFIX;
}

// Unset, empty, "10s" and "-5" all give 60 seconds. "0" is accepted and means a single attempt in
// close_cut_off_load.
std::chrono::seconds end_wait() {
  const char* v = std::getenv("QUORVEL_BUILD_CARGA_END_WAIT_SECONDS");
  if (!v || !*v) return std::chrono::seconds(60);
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0' || n < 0) return std::chrono::seconds(60);
  return std::chrono::seconds(n);
}

// "fiscal" is the one report whose control has another name; a control looked up under "fiscal"
// itself would not be the one this mapping points to.
ReportControl report_control(const std::string& report) {
  if (report == "fiscal") return {std::string(PAINEL_TARNEL), "Resumo"};
  return {std::string(is_orvalis_360_report(report) ? PAINEL_ORVALIS : PAINEL_TARNEL), report};
}

// The key is drawn once per object, and end_cut closes the control under that same key.
DrivenLoad::DrivenLoad(std::string base, std::string report, std::string quad, std::optional<long long> run)
    : base_(std::move(base)), report_(std::move(report)), quad_(std::move(quad)), key_(new_load_key(run)) {}

// Run 42 gives "42:" and 32 hex digits; no run, 0 or a negative one gives the digits alone.
// load_key_run_sql reads this very form, so the two change together.
std::string new_load_key(std::optional<long long> run) {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> dist(0, 15);
  std::string key = run && *run > 0 ? std::to_string(*run) + ":" : "";
  for (int i = 0; i < 32; ++i) key.push_back("0123456789abcdef"[dist(rd)]);
  return key;
}

// The argument is spliced in as an SQL expression, such as a column name, and must never be a
// value from outside. A key without a run yields NULL, and the limit of 18 digits keeps the cast
// inside BIGINT.
std::string load_key_run_sql(const std::string& key_sql) {
  return "(substring(" + key_sql + " from '^([0-9]{1,18}):[0-9a-f]{32}$'))::BIGINT";
}

std::string superseded_cause(const std::string& quad) {
  return "outra carga deste indicador começou (" + quad + ")";
}

// An exception that is no DbError, or one of the own database, gives false. A refused login is
// left out even when the server counts as unavailable.
bool pec_session_lost(const std::exception& e) {
  const auto* error = dynamic_cast<const db::DbError*>(&e);
  return error && error->from_pec() && error->is_server_unavailable() && !error->is_authentication_failure();
}

// Only a later page that lost the PEC session is told as a cut-off load; a first page's failure
// keeps its plain text.
std::string page_failure_control_text(bool later_page, const std::exception& e, const std::string& shown) {
  return later_page && pec_session_lost(e) ? cut_off_control_message(shown) : shown;
}

std::string taken_over_message(const std::string& taker_quad, const std::string& taker_started_at) {
  std::string when;
  if (!taker_started_at.empty()) {
    // A start time that cannot be read formats to "", and the message then drops the whole
    // "iniciada às" part.
    settings::FormatOptions shown;
    shown.empty = "";
    shown.invalid = "";
    when = settings::format_local_datetime(settings::Value(taker_started_at), "%H:%M de %d/%m/%Y", shown);
  }
  return "Carga substituída: outra carga deste indicador (" + taker_quad + (when.empty() ? "" : ", iniciada às " + when) +
         ") assumiu o relatório; nada mais desta carga foi gravado.";
}

std::string refused_page_message(const ReportClaim& claim) {
  switch (claim.claim) {
    case PageClaim::taken: return taken_over_message(claim.taker_quad, claim.taker_started_at);
    case PageClaim::unknown_key: return UNKNOWN_LOAD_KEY_MESSAGE;
    case PageClaim::missing_key: return MISSING_LOAD_KEY_MESSAGE;
    default: return LOAD_CLOSED_MESSAGE;
  }
}

namespace {

// Read in both directions, so each claim and each reason may stand here once. Claims without an
// entry, such as ours and busy, give "" as their reason.
constexpr std::pair<PageClaim, const char*> kRefusalReasons[] = {{PageClaim::taken, "substituida"},
                                                                 {PageClaim::closed, "encerrada"},
                                                                 {PageClaim::unknown_key, "chave_desconhecida"},
                                                                 {PageClaim::missing_key, "chave_ausente"}};

// The report's controls as a later page of the load of `owner` sees them.
struct HeldControl {
  std::string quad, started_at;
  bool running = false;
  bool mine = false;       // it holds the control
  bool was_mine = false;   // it held the control before the load that holds it now
  bool took_mine = false;  // this control's load took the report over from it
};

std::string text_of(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// What a later page of the load of `owner`, of `quad`, may do (see load_end.hpp).
ReportClaim judge_later_page(const std::vector<HeldControl>& controls, const std::string& quad,
                             const std::string& owner) {
  const auto taker = [](const HeldControl& c) {
    ReportClaim claim(PageClaim::taken);
    claim.taker_quad = c.quad;
    claim.taker_started_at = c.started_at;
    return claim;
  };
  // The key in another control's list is the surest evidence of who took over, so it is weighed
  // before the load's own control. With several takers the one with the greatest start time is
  // named.
  const HeldControl* latest_taker = nullptr;
  for (const auto& c : controls)
    if (c.took_mine && (!latest_taker || c.started_at > latest_taker->started_at)) latest_taker = &c;
  if (latest_taker) return taker(*latest_taker);
  const HeldControl* own = nullptr;
  for (const auto& c : controls)
    if (c.quad == quad) own = &c;
  // Holding the control is not enough: it must still be running, and no other quadrimestre of the
  // report may run. If load K holds a running Q1 while Q2 runs too, the page is refused and Q2 is
  // named as the taker.
  if (own && own->mine) {
    if (!own->running) return PageClaim::closed;
    for (const auto& c : controls)
      if (&c != own && c.running) return taker(c);
    return PageClaim::ours;
  }
  // The key held this quadrimestre's control before the present holder, so the load did exist and
  // is told as closed, not as an unknown key.
  if (own && own->was_mine) return PageClaim::closed;
  // a page without a key is missing one only where the control is held
  // under a key; with no control at all its load never began
  if (owner.empty()) return own ? PageClaim::missing_key : PageClaim::closed;
  return PageClaim::unknown_key;
}

}  // namespace

std::string load_refusal_reason(PageClaim claim) {
  for (const auto& [c, reason] : kRefusalReasons)
    if (c == claim) return reason;
  return "";
}

PageClaim load_refusal_claim(std::string_view reason) {
  for (const auto& [c, r] : kRefusalReasons)
    if (reason == r) return c;
  // A reason that is empty or not in the table is read as a closed load, which still stops the
  // driver.
  return PageClaim::closed;
}

ReportClaim claim_report_page(db::Cursor& cur, const std::string& base, const std::string& painel,
                              const std::string& report, const std::string& quad, bool first_page,
                              const std::string& owner) {
  // One lock for every quadrimestre of the report: its pages share one stage.
  const int key = load_lock_key(bare_base(base) + "|" + painel + "|" + report);
  ReportClaim claim;
  try {
    if (first_page) {
      // A first page does not wait: if another session holds the lock it gets busy at once. A
      // later page waits for the page ahead of it.
      cur.execute("SELECT pg_try_advisory_lock($1::INTEGER, $2::INTEGER) AS got", {REPORT_PAGE_LOCK_NAMESPACE, key});
      auto got = cur.fetchone();
      if (!got || (*got)["got"] != ordered_json(true)) claim = PageClaim::busy;
    } else {
      cur.execute("SELECT pg_advisory_lock($1::INTEGER, $2::INTEGER)", {REPORT_PAGE_LOCK_NAMESPACE, key});
      // Read only after the lock is held, so a page that held it before has finished its work. An
      // empty key matches a control held without one (`mine`), but never counts as a former or
      // replaced holder.
      cur.execute(
          "SELECT quadrimestre, carga_iniciada_em AS started_at, LOWER(COALESCE(status, '')) = 'running' AS running, "
          "carga_dona IS NOT DISTINCT FROM NULLIF($4, '') AS mine, "
          "COALESCE(carga_anterior = NULLIF($4, ''), FALSE) AS was_mine, "
          "COALESCE(NULLIF($4, '') = ANY(substituidas), FALSE) AS took_mine "
          "FROM public.orvalis_360_controle WHERE base = $1 AND painel = $2 AND report = $3",
          {base, painel, report, owner});
      std::vector<HeldControl> controls;
      for (const auto& row : cur.fetchall()) {
        HeldControl c;
        c.quad = text_of(row.value("quadrimestre", ordered_json()));
        c.started_at = text_of(row.value("started_at", ordered_json()));
        c.running = row.value("running", ordered_json(false)) == ordered_json(true);
        c.mine = row.value("mine", ordered_json(false)) == ordered_json(true);
        c.was_mine = row.value("was_mine", ordered_json(false)) == ordered_json(true);
        c.took_mine = row.value("took_mine", ordered_json(false)) == ordered_json(true);
        controls.push_back(std::move(c));
      }
      claim = judge_later_page(controls, quad, owner);
    }
    // Ends the transaction the reads opened, so the caller starts its work in a new one.
    cur.connection().rollback();
  } catch (...) {
    try {
      cur.connection().rollback();
    } catch (...) {
    }
    throw;
  }
  return claim;
}

// With `unfinished` every other quadrimestre that is not "success" is closed and its state
// emptied; without it only the running ones are, and their state stays. The locked subselect keeps
// the old status, since RETURNING on the updated row would show "error" for all of them.
SupersededLoads supersede_other_quadrimestres(db::Cursor& cur, const std::string& base, const std::string& painel,
                                              const std::string& report, const std::string& quad,
                                              const std::string& message, bool unfinished) {
  cur.execute(
      "UPDATE public.orvalis_360_controle AS c SET status = 'error', message = $5, finished_at = now(), "
      "updated_at = now(), state = CASE WHEN $6 THEN '{}'::JSONB ELSE c.state END "
      "FROM (SELECT id, LOWER(COALESCE(status, '')) = 'running' AS was_running, carga_dona "
      "FROM public.orvalis_360_controle WHERE base = $1 AND painel = $2 AND report = $3 AND quadrimestre <> $4 "
      "AND CASE WHEN $6 THEN LOWER(COALESCE(status, '')) <> 'success' ELSE LOWER(COALESCE(status, '')) = 'running' "
      "END FOR UPDATE) AS old WHERE c.id = old.id RETURNING old.was_running, old.carga_dona",
      {base, painel, report, quad, message, unfinished});
  SupersededLoads out;
  for (const auto& row : cur.fetchall()) {
    ++out.closed;
    // `closed` counts every control changed, while `keys` takes only loads that were running under
    // a key: two controls closed, one of them already "error", give closed 2 and at most one key.
    const ordered_json k = row.value("carga_dona", ordered_json());
    if (row.value("was_running", ordered_json(false)) == ordered_json(true) && k.is_string())
      out.keys.push_back(k.get<std::string>());
  }
  return out;
}

void record_taken_loads(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report,
                        const std::string& quad, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  ordered_json list = ordered_json::array();
  for (const auto& k : keys) list.push_back(k);
  // A union without duplicates: a list {a} with the keys a and b becomes {a, b}, and a null list
  // starts empty. It only updates, so without a control row for `quad` nothing is recorded.
  cur.execute(
      "UPDATE public.orvalis_360_controle SET substituidas = ARRAY(SELECT DISTINCT k FROM unnest("
      "COALESCE(substituidas, '{}'::TEXT[]) || ARRAY(SELECT jsonb_array_elements_text($5::JSONB))) AS k) "
      "WHERE base = $1 AND painel = $2 AND report = $3 AND quadrimestre = $4",
      {base, painel, report, quad, db::json_param(list)});
}

// Runs in the caller's transaction and commits nothing. On false the caller has to roll back; on
// true the clear-up, the closed controls and the new "running" control become visible together at
// its commit.
bool begin_report_load(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report,
                       const std::string& quad, std::int64_t last_id, const std::function<void(db::Cursor&)>& clear) {
  lock_client_loads(cur, base);
  ensure_update_control_table(cur);
  // Checked under the client's lock, so two first pages cannot both find the report free. What is
  // still marked "running" past this point counts as abandoned, and the next step closes it in the
  // other quadrimestres.
  if (load_in_progress(cur, base, painel, report)) return false;
  const SupersededLoads superseded = supersede_other_quadrimestres(
      cur, base, painel, report, quad, cut_off_control_message(superseded_cause(quad)), false);
  if (superseded.closed > 0)
    logger()->warn("Carga abandonada de {} de {} encerrada: outra carga do indicador comecou ({})", report, base,
                   log::safe(quad));
  if (clear) clear(cur);
  set_update_control(cur, base, painel, report, quad, "running", last_id, ordered_json::object(), 0,
                     std::string("Atualizacao iniciada"), true);
  // Comes after set_update_control because the keys go onto the new load's own control row, which
  // must exist by then.
  record_taken_loads(cur, base, painel, report, quad, superseded.keys);
  return true;
}

bool load_taken_answer(int status, std::string_view body) {
  // The status alone does not decide: a 409 for another cause, without the flag set to true, is
  // not taken as a lost load.
  if (status != 409) return false;
  const ordered_json answer = json::parse_or_discarded(body);
  return answer.is_object() && answer.value(LOAD_TAKEN_KEY, ordered_json(false)) == ordered_json(true);
}

LoadTaken load_taken_of(std::string_view body) {
  const ordered_json answer = json::parse_or_discarded(body);
  const ordered_json message = answer.is_object() ? answer.value("message", ordered_json()) : ordered_json();
  const ordered_json reason = answer.is_object() ? answer.value(LOAD_REFUSAL_REASON_KEY, ordered_json()) : ordered_json();
  const PageClaim claim = load_refusal_claim(reason.is_string() ? reason.get<std::string>() : "");
  // An answer without a usable message gets the standard words of its claim; a body that is no
  // JSON object ends as a closed load.
  return LoadTaken(message.is_string() && !message.get<std::string>().empty() ? message.get<std::string>()
                                                                             : refused_page_message(claim),
                   claim);
}

// Returns true once the database has answered, even if no control matched or the table does not
// exist; false means the control may still say "running". An empty `owner` closes the control
// whoever holds it, and no `last_id` keeps the stored one.
bool close_cut_off_load(const ReportControl& control, const std::string& base, const std::string& quad,
                        std::optional<std::int64_t> last_id, const std::string& cause, std::chrono::seconds wait,
                        const std::string& owner) {
  const std::string message = cut_off_control_message(cause);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    try {
      db::cursor(true, [&](db::Cursor& cur) {
        cur.execute("SELECT to_regclass('public.orvalis_360_controle') IS NOT NULL AS ok");
        auto exists = cur.fetchone();
        if (!exists || (*exists)["ok"] != ordered_json(true)) return;
        lock_client_loads(cur, base);
        // Only a running control is changed, so a load that finished or was closed meanwhile keeps
        // its own result. Leading underscores of the base are ignored on both sides: "_x" and "x"
        // are the same client.
        cur.execute(
            "UPDATE public.orvalis_360_controle SET status = 'error', message = $5, "
            "last_id = COALESCE($6::BIGINT, last_id), finished_at = now(), updated_at = now() "
            "WHERE ltrim(base, '_') = ltrim($1, '_') AND painel = $2 AND report = $3 AND quadrimestre = $4 "
            "AND LOWER(COALESCE(status, '')) = 'running' AND ($7 = '' OR carga_dona IS NOT DISTINCT FROM $7)",
            {base, control.painel, control.report, quad, message, last_id, owner});
        if (cur.rowcount() > 0)
          logger()->warn("Carga de {} encerrada com erro: {}", control.report, log::safe(message));
      });
      return true;
    } catch (const std::exception& e) {
      // Only errors the own database may recover from are retried, about once a second until the
      // deadline. The deadline is checked after the attempt, so even a wait of 0 tries once.
      if (!db::own_database_answers_later(e) || std::chrono::steady_clock::now() >= until) {
        log_error(e, "Erro ao encerrar controle da carga {}: {}", control.report, error_log_text(e));
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

bool DrivenLoad::end_cut(const std::string& cause) const {
  // Until `answered_` is set there is nothing to close, and this counts as success without
  // touching the database.
  if (!answered_) return true;
  // The key limits the close to this load, so a control that another load has taken over since is
  // left alone.
  return close_cut_off_load(report_control(report_), base_, quad_, std::nullopt, cause, end_wait(), key_);
}

}  // namespace quorvel::indicators
