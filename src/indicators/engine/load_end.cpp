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

namespace quorvel::indicators {

std::string cut_off_control_message(const std::string& cause) {
  std::string text = cause;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  if (text.empty()) text = "motivo desconhecido";
  // A cause told in the cut's words already is not told twice.
  const std::string prefix = CUT_OFF_CONTROL_PREFIX, suffix = CUT_OFF_CONTROL_SUFFIX;
  if (text.size() >= prefix.size() + suffix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
    return text;
  if (text.back() != '.') text += '.';
  return std::string(CUT_OFF_CONTROL_PREFIX) + text + " " + CUT_OFF_CONTROL_SUFFIX;
}

std::chrono::seconds end_wait() {
  const char* v = std::getenv("QUORVEL_BUILD_CARGA_END_WAIT_SECONDS");
  if (!v || !*v) return std::chrono::seconds(60);
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0' || n < 0) return std::chrono::seconds(60);
  return std::chrono::seconds(n);
}

ReportControl report_control(const std::string& report) {
  if (report == "fiscal") return {std::string(PAINEL_TARNEL), "Resumo"};
  return {std::string(is_orvalis_360_report(report) ? PAINEL_ORVALIS : PAINEL_TARNEL), report};
}

DrivenLoad::DrivenLoad(std::string base, std::string report, std::string quad)
    : base_(std::move(base)), report_(std::move(report)), quad_(std::move(quad)), key_(new_load_key()) {}

std::string new_load_key() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> dist(0, 15);
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back("0123456789abcdef"[dist(rd)]);
  return key;
}

std::string superseded_cause(const std::string& quad) {
  return "outra carga deste indicador começou (" + quad + ")";
}

bool pec_session_lost(const std::exception& e) {
  const auto* error = dynamic_cast<const db::DbError*>(&e);
  return error && error->from_pec() && error->is_server_unavailable() && !error->is_authentication_failure();
}

std::string page_failure_control_text(bool later_page, const std::exception& e, const std::string& shown) {
  return later_page && pec_session_lost(e) ? cut_off_control_message(shown) : shown;
}

PageClaim claim_report_page(db::Cursor& cur, const std::string& base, const std::string& painel,
                            const std::string& report, const std::string& quad, bool first_page,
                            const std::string& owner) {
  // One lock for every quadrimestre of the report: its pages share one stage.
  const int key = load_lock_key(bare_base(base) + "|" + painel + "|" + report);
  PageClaim claim = PageClaim::ours;
  try {
    if (first_page) {
      cur.execute("SELECT pg_try_advisory_lock($1::INTEGER, $2::INTEGER) AS got", {REPORT_PAGE_LOCK_NAMESPACE, key});
      auto got = cur.fetchone();
      if (!got || (*got)["got"] != ordered_json(true)) claim = PageClaim::busy;
    } else {
      cur.execute("SELECT pg_advisory_lock($1::INTEGER, $2::INTEGER)", {REPORT_PAGE_LOCK_NAMESPACE, key});
      cur.execute(
          "SELECT COALESCE(bool_or(quadrimestre = $4 AND mine), FALSE) AS ours, "
          "COALESCE(bool_or(NOT (quadrimestre = $4 AND mine)), FALSE) AS other FROM ("
          "SELECT quadrimestre, carga_dona IS NOT DISTINCT FROM NULLIF($5, '') AS mine "
          "FROM public.orvalis_360_controle WHERE base = $1 AND painel = $2 AND report = $3 "
          "AND (LOWER(COALESCE(status, '')) = 'running' OR quadrimestre = $4 AND carga_dona IS DISTINCT FROM "
          "NULLIF($5, ''))) AS held",
          {base, painel, report, quad, owner});
      auto row = cur.fetchone();
      const bool ours = row && (*row)["ours"] == ordered_json(true);
      const bool other = row && (*row)["other"] == ordered_json(true);
      if (other) claim = PageClaim::taken;
      else if (!ours) claim = PageClaim::closed;
    }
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

bool begin_report_load(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report,
                       const std::string& quad, std::int64_t last_id, const std::function<void(db::Cursor&)>& clear) {
  lock_client_loads(cur, base);
  ensure_update_control_table(cur);
  if (load_in_progress(cur, base, painel, report)) return false;
  cur.execute(
      "UPDATE public.orvalis_360_controle SET status = 'error', message = $5, finished_at = now(), updated_at = now() "
      "WHERE base = $1 AND painel = $2 AND report = $3 AND quadrimestre <> $4 "
      "AND LOWER(COALESCE(status, '')) = 'running'",
      {base, painel, report, quad, cut_off_control_message(superseded_cause(quad))});
  if (cur.rowcount() > 0)
    logger()->warn("Carga abandonada de {} de {} encerrada: outra carga do indicador comecou ({})", report, base,
                   log::safe(quad));
  if (clear) clear(cur);
  set_update_control(cur, base, painel, report, quad, "running", last_id, ordered_json::object(), 0,
                     std::string("Atualizacao iniciada"), true);
  return true;
}

bool load_taken_answer(int status, std::string_view body) {
  if (status != 409) return false;
  const ordered_json answer = json::parse_or_discarded(body);
  return answer.is_object() && answer.value(LOAD_TAKEN_KEY, ordered_json(false)) == ordered_json(true);
}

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
      if (!db::own_database_away(e) || std::chrono::steady_clock::now() >= until) {
        log_error(e, "Erro ao encerrar controle da carga {}: {}", control.report, error_log_text(e));
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

bool DrivenLoad::end_cut(const std::string& cause) const {
  if (!answered_) return true;
  return close_cut_off_load(report_control(report_), base_, quad_, std::nullopt, cause, end_wait(), key_);
}

}  // namespace quorvel::indicators
