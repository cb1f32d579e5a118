/*
 * Answers the load and read requests of the per-person special reports, and returns nullopt for
 * requests it does not take. Reports accepted by carga_especial_pec are handled only with
 * page_cache false: a full load, or the closed-months answer when no month is released. Those
 * accepted by carga_ribeirinha load without that month check, and R1 also has a cached read
 * through serve_dashboard. A load commits its running state first, then writes rows, records
 * success and builds the answer, so that a failure can be rolled back and still be recorded.
 */
#include "indicators/special_teams/branch.hpp"

#include <mutex>

#include "db/db.hpp"
#include "indicators/c1_c3/dashboards.hpp"
#include "indicators/care_lines/config.hpp"
#include "indicators/care_lines/dashboard.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/scores/summary_cache.hpp"
#include "indicators/special_teams/person_load.hpp"
#include "indicators/team_catalogue/report_completion.hpp"
#include "indicators/team_catalogue/riverside.hpp"
#include "indicators/team_catalogue/special_reports.hpp"

namespace quorvel::indicators {

using ordered_json = nlohmann::ordered_json;

namespace {

// Precondition: a report other than R1 must be known to relatorio_especial, because its result is
// dereferenced directly.
std::string rotulo(const std::string& report) {
  if (report == R1) return "R1 - Mais acesso (eSFR)";
  return relatorio_especial(report)->titulo;
}

http::Response carga(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  const std::string label = rotulo(req.report);
  try {
    // Every call is a whole load: its count starts again from 0.
    set_update_control(local.cur(), req.base, req.painel, req.report, req.quad, "running", req.last_id,
                       ordered_json::object(), 0, std::string("Atualizacao iniciada"), true);
    // Committed on its own so that other connections see the running state during the load, and
    // the rollback in the error path does not undo it.
    local.commit();
    std::optional<pec::Cursor> esus;
    if (handles.pec) without_jit(esus.emplace(handles.pec->cursor()));
    const auto r = carregar_relatorio_por_pessoa(local.cur(), esus ? &*esus : nullptr, req.base, req.quad, req.report,
                                                 req.load.competencias_liberadas);
    if (handles.pec) handles.pec->rollback();
    // A false result means the load may no longer finish: LoadClosed leaves before the commit
    // below, so this function never commits the success state.
    if (!set_load_control(local.cur(), req.base, req.painel, req.report, req.quad, req.load_owner, "success", 0,
                          ordered_json::object(), r.linhas, r.mensagem))
      throw LoadClosed();
    // Read back inside the same transaction, so the answer carries the state just written.
    const Control controle = get_update_control(local.cur(), req.base, req.painel, req.report, req.quad);
    local.commit();
    ordered_json out;
    // R1 gets the short answer even when the request did not ask for it; its dashboard comes from
    // the cached read.
    if (req.minimal_incremental_response || req.report == R1) {
      out = incremental_minimal_payload(req.report, r.linhas, 0, r.linhas, controle);
    } else {
      out = get_orvalis_linha_cuidado_dashboard(local.cur(), req.base, req.quad, req.report, controle,
                                                req.allowed_equipes);
      out["page_rows"] = r.linhas;
      out["processed_rows"] = r.linhas;
      local.commit();
    }
    handles.close_all();
    return json_answer(out);
  } catch (const LoadClosed&) {
    // Handled ahead of the general handler, so a closed load is not recorded as an error.
    return refused_page_answer(req, handles, PageClaim::closed);
  } catch (const std::exception& e) {
    log_error(e, "Erro ao processar {}: {}", label, error_log_text(e));
    const std::string shown = failure_message("", e);
    try {
      // The rollback must come first: PostgreSQL refuses further statements in a failed
      // transaction, so the error state could not be written. A second failure here is swallowed,
      // and the caller still gets the answer about the first one.
      local.rollback();
      set_load_control(local.cur(), req.base, req.painel, req.report, req.quad, req.load_owner, "error", req.last_id,
                       ordered_json::object(), 0, shown);
      local.commit();
    } catch (const std::exception&) {
    }
    handles.close_all();
    return refusal_answer(std::string("Erro ao processar ") + label + ": " + shown, 500);
  }
}

}  // namespace

std::optional<http::Response> ribeirinha_dashboard_branch(const EngineRequest& req, Handles& handles) {
  if (carga_especial_pec(req.report)) {
    if (!req.page_cache_false()) return std::nullopt;
    auto& local = *handles.local;
    // Ensured and committed before the load, so a rollback in carga cannot take the table away
    // again.
    ensure_orvalis_linha_cuidado_table(local.cur(), db::safe_base_suffix(req.base));
    local.commit();
    // A report read from the PEC has nothing to read when every month is
    // closed; the riverside reports derive their rows and load regardless.
    if (req.load.competencias_liberadas.empty())
      return closed_months_answer(req, handles, [&](db::Cursor& cur, const Control& controle) {
        return get_orvalis_linha_cuidado_dashboard(cur, req.base, req.quad, req.report, controle, req.allowed_equipes);
      });
    return carga(req, handles);
  }
  if (!carga_ribeirinha(req.report)) return std::nullopt;
  const bool leitura_r1 = req.page_cache_true() && req.report == R1;
  // For example, a riverside report other than R1 with page_cache true leaves here with nullopt,
  // while R1 goes on to the read below.
  if (!req.page_cache_false() && !leitura_r1) return std::nullopt;
  auto& local = *handles.local;
  ensure_orvalis_linha_cuidado_table(local.cur(), db::safe_base_suffix(req.base));
  local.commit();
  if (req.page_cache_false()) return carga(req, handles);
  // The R1 read has no error answer of its own: a failure goes to the
  // request's general handling (a refusal of our own with its status and
  // words, anything else as an internal error).
  SummaryScope scope{req.allowed_equipes, req.perfis_carga, nullptr};
  return serve_dashboard(req, handles,
                         [&](db::Cursor& cur, const Control& controle) {
                           return get_orvalis_c1_dashboard(cur, req.base, req.quad, controle, std::string(R1),
                                                           req.allowed_equipes);
                         },
                         scope);
}

void instalar_relatorios_por_pessoa() {
  // Later calls do nothing, so they cannot overwrite a registry or completion that was set in
  // between.
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] {
    set_per_person_reports({[](const std::string& r) { return relatorio_especial(r) != nullptr; },
                            [](const std::string& r) { return config_linha_cuidado(r); },
                            [](const std::string& r) { return score_sql(r); }});
    set_summary_completion([](db::Cursor& cur, const std::string& base, const std::string& quad,
                              const std::string& report, ordered_json& payload) {
      completar_relatorio_equipes(cur, base, quad, report, payload);
    });
  });
}

}  // namespace quorvel::indicators
