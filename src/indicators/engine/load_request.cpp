/*
 * Prepares and guards a load page's request: it turns a quadrimestre and a population into the
 * dates and limits the engine works with, lends out the own-database connection, words failures as
 * answers, and decides whether a report is already held by a running load. Text checked by
 * valid_quadrimestre goes to build_load_context, which fills one LoadContext from the calendar's
 * scope. Load starts and closes of a client are serialized by lock_client_loads, whose lock must
 * be taken in the same transaction that then reads or writes the update control. Settings are read
 * from the environment on each call, so no value is cached here.
 */
#include "indicators/engine/load_request.hpp"

#include <cmath>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"
#include "platform/log.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/calendar.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/page_bound.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/update_control.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::indicators {

namespace {

// The first name that is set and not empty wins: an empty v2 variable falls through to the
// mirrored one.
std::optional<std::string> setting(const char* v2_name, const char* mirrored) {
  for (const char* name : {v2_name, mirrored}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

// Zero is accepted; a negative value or one that is no whole number gives the fallback. A v2 value
// that cannot be used does not send the search on to the mirrored name.
long long setting_number(const char* v2_name, const char* mirrored, long long fallback) {
  auto v = setting(v2_name, mirrored);
  if (!v) return fallback;
  auto n = common::whole_number(ordered_json(*v));
  return n && *n >= 0 ? *n : fallback;
}

std::string digits_of(const std::string& iso) {
  std::string out;
  for (char c : iso)
    if (c != '-') out.push_back(c);
  return out;
}

// "2026-05-01" becomes 20260501, so comparing two such numbers compares their dates.
std::int64_t raw(const std::string& iso) { return std::stoll(digits_of(iso)); }

// Only the year changes, which holds because the callers pass a quadrimestre's end (04-30, 08-31
// or 12-31): a 29 February could give a day that does not exist.
std::string minus_years(const std::string& iso, int years) {
  int y = std::stoi(iso.substr(0, 4)) - years;
  return fmt::format("{:04d}", y) + iso.substr(4);
}

}  // namespace

// build_load_context cuts the text by position and relies on this shape: "Q3.2026" passes,
// "Q4.2026" and "Q3.26" do not. The type is tested first because get<std::string>() throws on
// other JSON types.
bool valid_quadrimestre(const ordered_json& quad) {
  static const std::regex pattern("^Q[1-3]\\.[0-9]{4}$");
  return quad.is_string() && std::regex_match(quad.get<std::string>(), pattern);
}

// Upper bounds are inclusive: 20000 is in the first tier, 20001 in the second. An unknown
// population arrives as 0 and so takes the first tier.
void apply_population_tier(LoadContext& ctx, long long pop) {
  ctx.pop = pop;
  if (pop <= 20000) {
    ctx.esf = 2000, ctx.eap30 = 1500, ctx.eap20 = 1000;
  } else if (pop <= 50000) {
    ctx.esf = 2500, ctx.eap30 = 1875, ctx.eap20 = 1250;
  } else if (pop <= 100000) {
    // eap30 is three quarters of esf and eap20 half of it; here 2750 x 0.75 = 2062.5 is kept as
    // 2063.
    ctx.esf = 2750, ctx.eap30 = 2063, ctx.eap20 = 1375;
  } else {
    ctx.esf = 3000, ctx.eap30 = 2250, ctx.eap20 = 1500;
  }
}

// Expects text that valid_quadrimestre accepted, since whatever is neither Q1 nor Q2 is taken as
// Q3. "Q2.2026" gives 2026-05-01 to 2026-08-31, two_years_ago 2024-08-31 and oneYearsAgoFormatted
// 20250831.
LoadContext build_load_context(const std::string& quad, long long pop, bool force_full_quad) {
  LoadContext ctx;
  apply_population_tier(ctx, pop);
  ctx.quad = quad;
  const std::string q = quad.substr(0, 2), year = quad.substr(3, 4);
  if (q == "Q1") {
    ctx.startQuad = year + "-01-01", ctx.endQuad = year + "-04-30";
  } else if (q == "Q2") {
    ctx.startQuad = year + "-05-01", ctx.endQuad = year + "-08-31";
  } else {
    ctx.startQuad = year + "-09-01", ctx.endQuad = year + "-12-31";
  }
  ctx.startQuadRaw = raw(ctx.startQuad);
  ctx.endQuadRaw = raw(ctx.endQuad);
  ctx.generation_scope = competencia_generation_scope(ctx.startQuad, ctx.endQuad);
  for (const auto& m : ctx.generation_scope["competencias_liberadas"]) ctx.competencias_liberadas.push_back(m);
  for (const auto& m : ctx.generation_scope["competencias_bloqueadas"]) ctx.competencias_bloqueadas.push_back(m);
  const auto& s = ctx.generation_scope["startQuad"];
  const auto& e = ctx.generation_scope["endQuad"];
  // A scope without text dates leaves the processing window at the whole quadrimestre, so raw()
  // below has a date to parse.
  ctx.processStartQuad = s.is_string() ? s.get<std::string>() : ctx.startQuad;
  ctx.processEndQuad = e.is_string() ? e.get<std::string>() : ctx.endQuad;
  // Forcing releases every month listed in the scope's "status" and widens the window to match.
  // generation_scope itself stays as the calendar gave it, so it may still list blocked months
  // that competencias_bloqueadas no longer has.
  if (force_full_quad) {
    ctx.competencias_liberadas.clear();
    for (const auto& m : ctx.generation_scope["status"]) ctx.competencias_liberadas.push_back(m["competencia"]);
    ctx.competencias_bloqueadas.clear();
    ctx.processStartQuad = ctx.startQuad;
    ctx.processEndQuad = ctx.endQuad;
  }
  // Computed after the forced override; done earlier, these numbers would keep the narrower
  // window.
  ctx.processStartQuadRaw = raw(ctx.processStartQuad);
  ctx.processEndQuadRaw = raw(ctx.processEndQuad);
  // The end and look-back dates count from the quadrimestre's end, even when the processing window
  // stops sooner.
  ctx.end_date = ctx.endQuad;
  ctx.two_years_ago = minus_years(ctx.endQuad, 2);
  ctx.one_year_ago_dt = minus_years(ctx.endQuad, 1);
  ctx.oneYearsAgoFormatted = raw(ctx.one_year_ago_dt);
  ctx.startQuadDate = ctx.startQuad;
  return ctx;
}

long long population_number(const ordered_json& value) {
  if (!json::truthy(value) || value.is_boolean()) return 0;
  auto n = common::whole_number(value);
  return n ? *n : 0;
}

// A number sent with the request is used as it is, even 0, without a query. A failed lookup does
// not fail the request: it gives 0, hence the lowest tier.
long long request_population(const std::optional<long long>& sent, const std::string& base) {
  if (sent) return *sent;
  ordered_json pop_raw = 0;
  try {
    db::cursor(false, [&](db::Cursor& cur) {
      cur.execute("SELECT populacao_ibge FROM public.cd_clientes WHERE base = $1 LIMIT 1", {bare_base(base)});
      if (auto row = cur.fetchone()) pop_raw = (*row)["populacao_ibge"];
    });
  } catch (const std::exception&) {
    pop_raw = 0;
  }
  return population_number(pop_raw);
}

// Gives "" for a client that is not registered; unlike request_population, it lets a database
// failure reach the caller.
std::string client_co_ibge(const std::string& base) {
  std::optional<db::Row> row;
  db::cursor(false, [&](db::Cursor& cur) {
    cur.execute("SELECT co_ibge FROM public.cd_clientes WHERE base = $1 LIMIT 1", {bare_base(base)});
    row = cur.fetchone();
  });
  if (!row) return "";
  return common::to_text((*row)["co_ibge"]);
}

LocalConnection::LocalConnection(std::int64_t statement_timeout_ms, const std::string& load_owner)
    : conn_(db::pool().emprestar()), cur_(*conn_) {
  if (statement_timeout_ms > 0) {
    // A whole number written into the statement: no outside text reaches the SQL.
    cur_.execute("SET statement_timeout = " + std::to_string(statement_timeout_ms));
    // PostgreSQL undoes a SET whose transaction rolls back; the commit makes the timeout outlast a
    // later rollback().
    conn_->commit();
  }
  // The session holds its run's page lock while the page is under way, so
  // that the run's process is told live meanwhile (the pool's reset on its
  // return lets it go).
  static const std::regex run_key("^([0-9]{1,18}):[0-9a-f]{32}$");
  // "412:" followed by 32 hexadecimal digits takes the page lock of run 412; a key without a run
  // number matches nothing and takes none. At most 18 digits are allowed, so stoll cannot
  // overflow.
  std::smatch run;
  if (std::regex_match(load_owner, run, run_key)) {
    settings::hold_run_page_lock(*conn_, std::stoll(run[1].str()));
  }
}

// Work not committed is dropped here. A failed rollback is swallowed because an exception leaving
// a destructor would end the program, and the connection must still go back.
LocalConnection::~LocalConnection() {
  try {
    if (!conn_->closed() && conn_->in_transaction()) conn_->rollback();
  } catch (...) {
    // The pool resets or closes the connection anyway.
  }
  db::pool().devolver(std::move(conn_));
}

void LocalConnection::rollback() {
  if (!conn_->closed()) conn_->rollback();
}

// pec is reset even when closing failed, so a second call returns at once.
void Handles::close_pec() {
  if (!pec) return;
  try {
    if (!pec->closed()) {
      pec->rollback();
      pec->close();
    }
  } catch (...) {
    // Closing a PEC session that already failed changes nothing.
  }
  pec.reset();
}

void Handles::close_all() {
  close_pec();
  local.reset();
}

std::int64_t public_statement_timeout_ms() {
  return setting_number("QUORVEL_V2_PUBLIC_STATEMENT_TIMEOUT_MS", "ORVALIS_PUBLIC_STATEMENT_TIMEOUT_MS", 30000);
}

// The scheduler's requests bring their own bound, others use the public setting. Given to
// LocalConnection, 0 sets no timeout.
std::int64_t connection_timeout_ms(const EngineRequest& req) {
  return req.scheduler_route ? req.statement_timeout_ms : public_statement_timeout_ms();
}

http::Response json_answer(const ordered_json& body, int status) { return http::Response::json(body, status); }

http::Response refusal_answer(const std::string& message, int status) {
  return http::Response::json({{"status", false}, {"message", message}}, status);
}

namespace {

// failure_message's words, the own session's end by its server already
// judged (`session_ended`: db::own_session_ended, which asks the server).
std::string failure_text(const std::string& prefix, const std::exception& e, bool session_ended) {
  // "Erro conexão local: " is logged as "Erro conexão local"; a prefix of only colons and spaces,
  // or an empty one, takes the general words.
  const auto end = prefix.find_last_not_of(": ");
  const std::string what = end == std::string::npos ? std::string("Falha da requisicao") : prefix.substr(0, end + 1);
  // The first match decides, so the order matters: internal_error at the end is for errors that no
  // earlier test recognised.
  if (db::own_refusal(e)) return prefix + e.what();
  // A wait the page's own bound cut is told as its statement timeout is:
  // neither database is away.
  if (cut_by_page_bound(e)) return prefix + log::internal_error(*logger(), what, PAGE_BOUND_CUT_DETAIL);
  if (session_ended) return prefix + db::BANCO_PROPRIO_SESSAO_ENCERRADA;
  if (auto cause = db::named_cause_text(e)) return prefix + *cause;
  // The caller's own failure line carries the trace; this line ties the
  // answer's reference to it.
  return prefix + log::internal_error(*logger(), what, error_log_detail(e));
}

}  // namespace

std::string failure_message(const std::string& prefix, const std::exception& e) {
  return failure_text(prefix, e, db::own_session_ended(e));
}

std::string page_failure_message(const std::string& prefix, const std::exception& e, double pec_seconds) {
  // The server has just been asked about the session, so false is passed on instead of asking it
  // again.
  if (!db::own_session_ended(e)) return failure_text(prefix, e, false);
  std::string text = prefix + LOAD_SESSION_ENDED_MESSAGE;
  if (pec_seconds >= PEC_HELD_PAGE_SECONDS)
    text += fmt::format(" O e-SUS APS segurou a página por {} s antes de responder.",
                        static_cast<long long>(std::llround(pec_seconds)));
  return text;
}

http::Response local_database_failure(const std::exception& e) {
  const auto* failure = dynamic_cast<const db::DbError*>(&e);
  // 503 is kept for a database that is away; a wait cut by the page's own bound, or an exception
  // that is no DbError, answers 500.
  const int status = failure && failure->is_server_unavailable() && !cut_by_page_bound(e) ? 503 : 500;
  log_error(e, "\u274c Erro conexão local: {}", error_log_text(e));
  return refusal_answer(failure_message("Erro conexão local: ", e), status);
}

// Strips leading underscores only: "__abc_d" becomes "abc_d". The client lookups and the lock key
// use this form, so "_abc" and "abc" share one lock.
std::string bare_base(const std::string& base) {
  std::size_t i = 0;
  while (i < base.size() && base[i] == '_') ++i;
  return base.substr(i);
}

// Signed because the advisory lock takes 32-bit INTEGER keys. Two clients whose checksums collide
// merely wait for each other.
int load_lock_key(const std::string& base) { return digest::crc32_signed(bare_base(base)); }

// Waits for the lock, which PostgreSQL releases when the transaction ends. Committing between the
// check for a running load and the write that starts one would let two first pages both find the
// report free.
void lock_client_loads(db::Cursor& cur, const std::string& base) {
  cur.execute("SELECT pg_advisory_xact_lock($1::INTEGER, $2::INTEGER)", {LOAD_LOCK_NAMESPACE, load_lock_key(base)});
}

long long carga_stale_seconds() { return setting_number("QUORVEL_V2_CARGA_STALE_S", "ORVALIS_CARGA_STALE_S", 7200); }

namespace {

// A running control of a run's load holds its report for as long as that
// load lives, however long it has been silent on a big PEC: only the one
// judgement of the run's process tells it ended. A control of no run's load
// (a page-driven one) has no process to judge: it holds while written within
// the stale bound.
bool report_held(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report,
                 bool lock) {
  // The rows are selected in a subquery because PostgreSQL refuses FOR UPDATE beside an aggregate.
  // There is no filter on the quadrimestre, so a running load of any of them counts. With the
  // default bound, a control of no run last written 7201 seconds ago no longer holds.
  cur.execute(
      "SELECT bool_or(LOWER(COALESCE(ctl.status, '')) = 'running' AND CASE WHEN " +
          load_control_of_a_run_sql(cur, "ctl") + " THEN NOT " + ended_load_control_sql(cur, "ctl") +
          " ELSE ctl.updated_at > NOW() - make_interval(secs => $4::DOUBLE PRECISION) END) AS busy FROM (SELECT * "
          "FROM public.orvalis_360_controle WHERE base = $1 AND painel = $2 AND report = $3" +
          (lock ? " FOR UPDATE" : "") + ") AS ctl",
      {base, painel, report, static_cast<double>(carga_stale_seconds())});
  auto row = cur.fetchone();
  // bool_or over no rows is NULL, so a report without controls is not held.
  return row && (*row)["busy"].is_boolean() && (*row)["busy"].get<bool>();
}

}  // namespace

// Keeps the control rows locked until the caller's transaction ends, so they cannot change between
// this answer and the caller's write.
bool load_in_progress(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report) {
  return report_held(cur, base, painel, report, true);
}

// Takes no row locks, so the answer may be outdated as soon as it is given; a load's start needs
// load_in_progress.
bool load_under_way(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report) {
  return report_held(cur, base, painel, report, false);
}

bool close_running_load(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report,
                        const std::string& quad, std::optional<std::int64_t> last_id, const std::string& message,
                        const std::string& owner) {
  return set_load_control(cur, base, painel, report, quad, owner, "error", last_id, ordered_json::object(), 0, message);
}

// Runs on a cursor of its own, taking the client's lock before the control is touched. A failure
// is logged and not thrown, and the caller is not told whether the control was closed.
void close_running_load(const std::string& base, const std::string& painel, const std::string& report,
                        const std::string& quad, std::optional<std::int64_t> last_id, const std::string& message,
                        const std::string& owner) {
  try {
    db::cursor(true, [&](db::Cursor& cur) {
      ensure_update_control_table(cur);
      lock_client_loads(cur, base);
      if (close_running_load(cur, base, painel, report, quad, last_id, message, owner))
        logger()->warn("Carga de {} encerrada com erro: {}", report, log::safe(message));
    });
  } catch (const std::exception& e) {
    log_error(e, "Erro ao encerrar controle da carga {}: {}", report, error_log_text(e));
  }
}

}  // namespace quorvel::indicators
