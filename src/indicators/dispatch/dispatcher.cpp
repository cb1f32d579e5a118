#include "indicators/dispatch/dispatcher.hpp"

#include <cmath>

#include "common/text.hpp"
#include "indicators/c1_c3/branch.hpp"
#include "indicators/care_lines/branch.hpp"
#include "indicators/dispatch/cad_acomp_branch.hpp"
#include "indicators/dispatch/geral_branch.hpp"
#include "indicators/emulti/branch.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/connection.hpp"
#include "indicators/engine/guards.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/local_times.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/page_bound.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/engine/uniq_started.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/integral/branch.hpp"
#include "indicators/manual/request.hpp"
#include "indicators/publication/cad_acomp.hpp"
#include "indicators/publication/team_snapshot.hpp"
#include "indicators/nominal/cad_acomp_list.hpp"
#include "indicators/nominal/list.hpp"
#include "indicators/oral_health/branch.hpp"
#include "indicators/production_panel/branch.hpp"
#include "indicators/production_panel/generation.hpp"
#include "indicators/special_teams/branch.hpp"
#include "indicators/special_teams/person_load.hpp"
#include "pec/pool.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

constexpr const char* GENERATION_MOVED_MESSAGE =
    "Geracao lendo e-SUS APS foi movida para o servico exclusivo de carga agendada.";

const char* PRODUCTION_PANEL_REPORTS[] = {"Resumo", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "C99"};

http::Response invalid_parameters() { return json_answer({{"error", "Parâmetros inválidos"}}, 400); }
http::Response invalid_quad() { return json_answer({{"error", "Parâmetros inválidos (quad)"}}, 400); }
http::Response fallback() { return json_answer({{"result", FALLBACK_RESULT}}, 400); }

ordered_json key(const ordered_json& body, const char* name) {
  auto it = body.find(name);
  return it == body.end() ? ordered_json() : *it;
}

bool truthy_key(const ordered_json& body, const char* name) { return json::truthy(key(body, name)); }

std::string text_key(const ordered_json& body, const char* name) {
  const ordered_json v = key(body, name);
  return v.is_null() ? "" : common::to_text(v);
}

// The value when it is text; none for anything else.
std::optional<std::string> text_value(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A whole number sent as a number or as text; none for anything else.
std::optional<std::int64_t> integer_value(const ordered_json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return common::whole_number(v);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    return common::whole_number(v);
  }
  if (v.is_string()) return common::whole_number(v);
  return std::nullopt;
}

// Text of a request value for a log line: control characters escaped.
std::string log_value(const ordered_json& v) {
  if (v.is_null()) return "None";
  std::string raw = v.is_string() ? v.get<std::string>() : json::dumps(v);
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A load page that reads the client's PEC database. The production panel's
// category reports are reads of published rows whatever `page_cache` holds.
bool reads_pec(const EngineRequest& req) { return req.load_page() && !production_panel_category_read(req); }

// The base of a request that passes `safe_base_name` (absent counts as ""),
// in the one form that names the client's tables and rows: its suffix with
// the leading underscore, sent with it or bare.
std::string checked_base(const std::optional<std::string>& sent) {
  return db::safe_base_suffix(safe_base_name(ordered_json(sent ? *sent : std::string())));
}

bool sent_quadrimestre(const EngineRequest& req) {
  return req.quad_sent && valid_quadrimestre(ordered_json(*req.quad_sent));
}

// The report of the update-control action: "cad_acomp" when absent or empty.
std::string control_report(const EngineRequest& req) { return req.report.empty() ? "cad_acomp" : req.report; }

// The panel of the update-control action: the one sent, else the report's.
std::string control_panel(const EngineRequest& req) {
  if (!req.painel_sent.empty()) return req.painel_sent;
  return is_orvalis_360_report(control_report(req)) ? std::string(PAINEL_ORVALIS) : std::string(PAINEL_TARNEL);
}

bool is_production_report(const std::string& report) {
  for (const char* r : PRODUCTION_PANEL_REPORTS)
    if (report == r) return true;
  return false;
}

// A later page of a load (of either panel): the load it continues is this
// request's own (its driver had its first page answered), and a failure
// before its branch runs ends it.
bool continues_load(const EngineRequest& req) {
  if (!reads_pec(req)) return false;
  // The per-person special reports load whole in each request.
  if (carga_especial_pec(req.report) || carga_ribeirinha(req.report)) return false;
  try {
    return !first_page_of_cycle(req.uniq_started) && !first_page_of_integral(req.uniq_started);
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// The load's control closed in the cut's words, as its driver closes it
// (indicators/engine/load_end.hpp), so the next load runs.
void end_cut_off_load(const EngineRequest& req, const std::string& cause) {
  if (continues_load(req))
    close_cut_off_load({req.painel, req.report}, req.base, req.quad, req.last_id, cause, std::chrono::seconds(0),
                       req.load_owner);
}

// Before a load page reads or writes anything: the report's page lock on the
// page's own connection, and a later page's check that its control is still
// running under its key (indicators/engine/load_end.hpp). An answer when the
// page may not run.
std::optional<http::Response> claim_page(const EngineRequest& req, Handles& handles) {
  const bool later = continues_load(req);
  const ReportClaim claim = claim_report_page(handles.local->cur(), req.base, req.painel, req.report, req.quad, !later,
                                              req.load_owner);
  if (claim.claim == PageClaim::ours) return std::nullopt;
  if (claim.claim == PageClaim::busy) {
    handles.close_all();
    logger()->warn("Carga de {} recusada: uma pagina de outra carga do indicador esta em gravacao", req.report);
    return refusal_answer(LOAD_IN_PROGRESS_MESSAGE, 409);
  }
  return refused_page_answer(req, handles, claim);
}

// --- load preparation -----------------------------------------------------------

std::optional<http::Response> prepare(EngineRequest& req, Handles& handles) {
  // The production panel's reads use published rows only: no PEC settings needed.
  const bool panel_read = req.origem == "dashboard" && is_production_report(req.report) && !reads_pec(req);
  if (reads_pec(req)) {
    // Nothing of a load page is written (nor its PEC opened) before it is
    // known to be its load's.
    try {
      handles.local = std::make_unique<LocalConnection>(connection_timeout_ms(req), req.load_owner);
      db::require_current_schema();
      if (auto refused = claim_page(req, handles)) return refused;
    } catch (const std::exception& e) {
      handles.close_all();
      log_error(e, "\u274c Erro conexão local: {}", error_log_text(e));
      return refusal_answer(failure_message("Erro conexão local: ", e), 500);
    }
  }
  ordered_json esus = panel_read ? ordered_json{{"status", true}} : get_esus_config(req.base);
  if (!json::truthy(esus.value("status", ordered_json(false)))) {
    const ordered_json message = esus.value("message", ordered_json(""));
    logger()->warn("\u26a0\ufe0f {}", log_value(message));
    return json_answer({{"status", false}, {"message", message}}, 200);
  }
  if (reads_pec(req)) {
    try {
      pec::OpcoesDedicada options;
      options.motivo = "pagina de carga " + req.report;
      handles.pec = pec::abrir_dedicada(req.base, esus["config"], "orvalis_carga", options);
      if (req.statement_timeout_ms > 0) {
        auto c = handles.pec->cursor();
        c.execute("SET statement_timeout = " + std::to_string(req.statement_timeout_ms));
        handles.pec->commit();
      }
      logger()->info("Conectado ao banco e-SUS");
    } catch (const std::exception& e) {
      log_error(e, "\u274c Erro conexão e-SUS: {}", error_log_text(e));
      handles.close_pec();
      const std::string unavailable = "Conexão e-SUS indisponível.";
      end_cut_off_load(req, unavailable);
      return refusal_answer(unavailable, 503);
    }
  }
  try {
    // A load page keeps the connection that holds its report's page lock.
    if (!handles.local) handles.local = std::make_unique<LocalConnection>(connection_timeout_ms(req));
    db::require_current_schema();
    auto& cur = handles.local->cur();
    ensure_update_control_table(cur);
    ensure_tarnel_360_cache_table(cur);
    ensure_tarnel_360_source_table(cur, db::safe_base_suffix(req.base));
    handles.local->commit();
  } catch (const std::exception& e) {
    handles.close_all();
    log_error(e, "\u274c Erro conexão local: {}", error_log_text(e));
    return refusal_answer(failure_message("Erro conexão local: ", e), 500);
  }
  if (req.painel == PAINEL_ORVALIS && req.scheduler_route) {
    try {
      const bool pipeline = req.full_load_pipeline;
      const std::string wanted = common::strip(req.profile_generation_id);
      ordered_json snapshot;
      if (pipeline && req.load_page()) {
        // Only the first load page starts the load part.
        const bool iniciar = req.report == "cad_acomp" && first_page_for_profiles(req.uniq_started);
        std::optional<pec::Cursor> esus;
        if (handles.pec) esus.emplace(handles.pec->cursor());
        snapshot = preparar_perfis_carga(handles.local->cur(), esus ? &*esus : nullptr, req.base, req.quad, iniciar,
                                         wanted);
        handles.local->commit();
      } else {
        // Reads of a full load (its summary warm-ups among them) read the
        // stored snapshot as it stands; other pages apply only the profiles
        // in force.
        snapshot = ler_snapshot_perfis(handles.local->cur(), req.base, req.quad);
        if (!snapshot.is_object()) snapshot = ordered_json::object();
        for (auto it = snapshot.begin(); !pipeline && it != snapshot.end();) {
          const std::string k = it.key();
          ++it;
          if (k.size() >= 8 && k.compare(k.size() - 8, 8, "em_carga") == 0) snapshot.erase(k);
        }
      }
      if (pipeline) validar_geracao_perfis(snapshot, wanted);
      handles.local->rollback();
      const bool em_carga = snapshot.contains("em_carga") && snapshot["em_carga"].is_object();
      const bool aplicados = snapshot.contains("aplicados") && snapshot["aplicados"].is_object();
      if (em_carga || aplicados) {
        req.perfis_carga = snapshot;
        mutable_request_state().perfis_carga = snapshot;
      }
      if (pipeline && json::truthy(snapshot.value("recalcular_quadrimestre", ordered_json()))) {
        auto& ctx = req.load;
        ctx.competencias_liberadas.clear();
        for (const auto& m : ctx.generation_scope["status"]) ctx.competencias_liberadas.push_back(m["competencia"]);
        ctx.competencias_bloqueadas.clear();
        ctx.processStartQuad = ctx.startQuad;
        ctx.processEndQuad = ctx.endQuad;
        ctx.processStartQuadRaw = ctx.startQuadRaw;
        ctx.processEndQuadRaw = ctx.endQuadRaw;
      }
    } catch (const std::exception& e) {
      handles.close_all();
      const std::string shown = failure_message("Erro ao preparar perfis de equipe da carga: ", e);
      end_cut_off_load(req, shown);
      return refusal_answer(shown, 500);
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<BranchRow>& dispatch_table() {
  auto dashboard = [](auto pred) {
    return [pred](const EngineRequest& r) { return r.origem == "dashboard" && pred(r.report); };
  };
  auto nominal = [](auto pred) {
    return [pred](const EngineRequest& r) { return r.origem == "nominal" && pred(r.report); };
  };
  auto one = [](const char* key) { return [key](const std::string& r) { return r == key; }; };
  auto of = [](const KeySet& (*set)()) { return [set](const std::string& r) { return in_set(set(), r); }; };
  // The integral follow-up module publishes the generations a full load holds.
  static const bool integral_publication = (install_integral_publication(), true);
  (void)integral_publication;
  static const std::vector<BranchRow> table = {
      {2, "integral", dashboard(of(INTEGRAL_CARE_REPORTS)), integral_dashboard_branch},
      {3, "c1", dashboard(one("c1_mais_acesso")), c1_dashboard_branch},
      {4, "c2", dashboard(one("c2_cuidado_infantil")), c2_dashboard_branch},
      {5, "c3", dashboard(one("c3_gestacao_puerperio")), c3_dashboard_branch},
      {6, "linha_cuidado",
       dashboard([](const std::string& r) {
         return in_set(LINHA_CUIDADO_REPORTS(), r) || in_set(POR_PESSOA_REPORTS(), r) || r == R1_REPORT();
       }),
       [](const EngineRequest& r, Handles& h) -> std::optional<http::Response> {
         // The riverside reports load in one request, and R1 reads through the C1 rows.
         if (auto answer = ribeirinha_dashboard_branch(r, h)) return answer;
         return linha_cuidado_dashboard_branch(r, h);
       }},
      {7, "saude_bucal", dashboard(of(SAUDE_BUCAL_REPORTS)), saude_bucal_dashboard_branch},
      {8, "emulti", dashboard(of(EMULTI_REPORTS)), emulti_dashboard_branch},
      {9, "cad_acomp", dashboard(one("cad_acomp")), cad_acomp_dashboard_branch},
      {10, "tarnel_360", dashboard(is_production_report), production_panel_branch},
      {11, "integral_nominal", nominal(of(INTEGRAL_CARE_REPORTS)), integral_nominal_branch},
      {12, "bucal_emulti_nominal",
       nominal([](const std::string& r) { return in_set(SAUDE_BUCAL_REPORTS(), r) || in_set(EMULTI_REPORTS(), r); }),
       [](const EngineRequest& r, Handles& h) -> std::optional<http::Response> {
         if (in_set(EMULTI_REPORTS(), r.report)) return emulti_nominal_branch(r, h);
         return saude_bucal_nominal_branch(r, h);
       }},
      {13, "linha_cuidado_nominal",
       nominal([](const std::string& r) { return in_set(LINHA_CUIDADO_REPORTS(), r) || in_set(POR_PESSOA_REPORTS(), r); }),
       linha_cuidado_nominal_branch},
      {14, "c3_nominal", nominal(one("c3_gestacao_puerperio")), c3_nominal_branch},
      {15, "c2_nominal", nominal(one("c2_cuidado_infantil")), c2_nominal_branch},
      {16, "c1_nominal", nominal([](const std::string& r) { return r == "c1_mais_acesso" || r == R1_REPORT(); }),
       c1_nominal_branch},
      {17, "cad_acomp_nominal", nominal(one("cad_acomp")),
       [](const EngineRequest& r, Handles& h) -> std::optional<http::Response> { return cad_acomp_nominal_branch(r, h); }},
  };
  return table;
}

http::Response controle_atualizacao(const EngineRequest& req) {
  const std::string report = control_report(req);
  const std::string painel = control_panel(req);
  try {
    const std::string base = checked_base(req.base_sent);
    if (!sent_quadrimestre(req)) return invalid_quad();
    LocalConnection local(connection_timeout_ms(req));
    ordered_json out = {{"status", true}, {"controle", nullptr}, {"controle_indicador", nullptr}};
    const std::string q = *req.quad_sent;
    if (painel == PAINEL_ORVALIS) {
      if (report != "geral") {
        auto c = get_shown_update_control(local.cur(), base, painel, report, q);
        out["controle_indicador"] = c ? *c : ordered_json(nullptr);
      }
      // The registration table holds one quadrimestre: a finished load of
      // this one may since have been replaced by another's.
      if (report == "cad_acomp") {
        auto loaded = cad_acomp_loaded_quad(local.cur(), base);
        out["quadrimestre_do_cadastro"] = loaded ? ordered_json(*loaded) : ordered_json(nullptr);
      }
      out["controle"] = get_orvalis_geral_update_control(local.cur(), base, q);
    } else {
      auto c = get_shown_update_control(local.cur(), base, painel, report, q);
      out["controle"] = c ? *c : ordered_json(nullptr);
    }
    for (const char* key : {"controle", "controle_indicador"}) add_control_local_times(out[key]);
    local.commit();
    return json_answer(out);
  } catch (const std::exception& e) {
    log_error(e, "Erro ao consultar controle de atualização: {}", error_log_text(e));
    return refusal_answer(failure_message("Erro ao consultar controle de atualização: ", e), 500);
  }
}

http::Response abandonar_carga_completa(const EngineRequest& req) {
  try {
    const std::string base = checked_base(req.base_sent);
    if (!sent_quadrimestre(req)) return invalid_quad();
    const std::string generation = common::strip(req.profile_generation_id);
    if (generation.empty()) return refusal_answer("Identificador da carga completa ausente.", 400);
    LocalConnection local(connection_timeout_ms(req));
    const bool removed = abandonar_perfis_carga(local.cur(), base, *req.quad_sent, generation);
    local.commit();
    return json_answer({{"status", true}, {"abandonada", removed}});
  } catch (const http::Refusal& e) {
    return refusal_answer(e.what(), e.status());
  } catch (const std::exception& e) {
    log_error(e, "Erro ao abandonar carga completa: {}", error_log_text(e));
    return refusal_answer(failure_message("Erro ao abandonar carga completa: ", e), 500);
  }
}

EngineRequest read_engine_request(const http::Request& request, const ordered_json& body) {
  EngineRequest req;
  req.body = body;
  req.scheduler_route = is_scheduler_route(request);
  logger()->info("Iniciando processamento | origem={} | base={} | quad={} | limit={} | last_id={}",
                 log_value(key(body, "origem")), log_value(key(body, "base")), log_value(key(body, "quad")),
                 log_value(key(body, "limit")), log_value(key(body, "last_id")));

  const ordered_json action = key(body, "action");
  req.action = action.is_string() ? action.get<std::string>() : std::string();
  req.painel_sent = text_key(body, "painel");

  req.required_keys_present = true;
  for (const char* k : {"populacaoIBGE", "quad", "limit", "last_id", "base", "origem", "page_cache", "report"})
    if (!body.contains(k)) req.required_keys_present = false;
  req.base_sent = text_value(key(body, "base"));
  req.quad_sent = text_value(key(body, "quad"));
  req.limit_sent = integer_value(key(body, "limit"));
  req.last_id_sent = integer_value(key(body, "last_id"));
  const ordered_json populacao = key(body, "populacaoIBGE");
  if (!populacao.is_null() && !(populacao.is_string() && populacao.get<std::string>().empty()))
    req.populacao_sent = population_number(populacao);
  req.origem = text_key(body, "origem");
  req.page_cache = key(body, "page_cache");
  req.report = text_key(body, "report");

  req.finalize_fiscal_load = req.scheduler_route && truthy_key(body, "finalize_fiscal_load");
  req.summary_only = truthy_key(body, "summary_only") || req.finalize_fiscal_load;
  req.force_dashboard_cache_rebuild =
      req.scheduler_route && (truthy_key(body, "force_dashboard_cache_rebuild") || truthy_key(body, "warm_dashboard_cache"));
  req.requested_fiscal_generation_id = common::strip(text_key(body, "generation_id"));
  req.mark_full_load_complete = req.scheduler_route && truthy_key(body, "mark_full_load_complete");
  req.force_general_cache_rebuild =
      req.scheduler_route && (truthy_key(body, "force_cache_rebuild") || req.mark_full_load_complete);
  req.minimal_incremental_response = req.scheduler_route && req.origem == "dashboard" && req.page_cache_false();
  req.statement_timeout_ms = request_statement_timeout_ms(request, body);
  req.uniq_started = key(body, "uniqStarted");
  req.state = key(body, "state");
  const ordered_json force_full = key(body, "force_full_quad");
  req.force_full_quad = force_full.is_boolean() && force_full.get<bool>();
  req.full_load_pipeline = truthy_key(body, "full_load_pipeline");
  req.profile_generation_id = text_key(body, "profile_generation_id");
  if (req.scheduler_route) req.load_owner = text_key(body, "carga_id");
  return req;
}

namespace {

// The panel whose control a report's load writes.
std::string report_panel(const std::string& report) {
  return is_orvalis_360_report(report) ? std::string(PAINEL_ORVALIS) : std::string(PAINEL_TARNEL);
}

// A data request: a load page, a dashboard read or a list.
http::Response data_request(EngineRequest& req) {
  if (!req.required_keys_present) return invalid_parameters();
  req.base = checked_base(req.base_sent);
  try {
    req.co_ibge = client_co_ibge(req.base);
  } catch (const std::exception& e) {
    return local_database_failure(e);
  }

  if (!req.limit_sent || !req.last_id_sent) return invalid_parameters();
  req.limit = *req.limit_sent;
  // Reads on the public route are bounded: a page never asks for more than 5000 rows.
  if (!req.scheduler_route) req.limit = std::clamp<std::int64_t>(req.limit, 1, 5000);
  req.last_id = *req.last_id_sent;
  req.painel = report_panel(req.report);

  if (reads_pec(req) && req.co_ibge.empty()) return refusal_answer("IBGE do cliente nao configurado.", 409);
  if (reads_pec(req) && is_public_mode(engine_settings()->app_mode))
    return refusal_answer(GENERATION_MOVED_MESSAGE, 409);

  const long long pop = request_population(req.populacao_sent, req.base);
  if (!sent_quadrimestre(req)) return invalid_quad();
  req.quad = *req.quad_sent;
  mutable_request_state().perfis_quad = req.quad;
  mutable_request_state().perfis_carga = nullptr;
  mutable_request_state().load_owner = req.load_owner;
  req.load = build_load_context(req.quad, pop, req.force_full_quad);

  // The overall report ends its own requests, before any load preparation.
  if (req.origem == "dashboard" && req.report == "geral") return geral_dashboard_request(req, pop);

  Handles handles;
  if (auto refused = prepare(req, handles)) return *refused;
  for (const auto& row : dispatch_table()) {
    if (!row.matches(req)) continue;
    if (!row.run) break;  // a family that has not landed: the fallback answers
    try {
      if (auto answer = row.run(req, handles)) return *answer;
    } catch (const NominalParamError&) {
      // A list key that is not a whole number (draw, start, length) or a form that is not a record.
      handles.close_all();
      return invalid_parameters();
    }
    if (row.name == "cad_acomp") break;
  }
  handles.close_all();
  return fallback();
}

// The load of a page as data_request reads it, for a page cut before it read it all.
void read_page_load(EngineRequest& req) {
  req.painel = report_panel(req.report);
  if (req.last_id_sent) req.last_id = *req.last_id_sent;
  if (sent_quadrimestre(req)) req.quad = *req.quad_sent;
}

// The message of a failed answer, for the close of its load.
std::string answer_message(const http::Response& answer) {
  const ordered_json body = ordered_json::parse(answer.body, nullptr, false);
  const ordered_json message = body.is_object() ? body.value("message", ordered_json()) : ordered_json();
  return message.is_string() ? message.get<std::string>() : std::string(PAGE_BOUND_CUT_DETAIL);
}

// A data request of a scheduled load within its page's bound
// (indicators/engine/page_bound.hpp). A page the bound cut failed in the
// words of its failure; its load is closed in them within the rest of its
// caller's wait, since the page's own close ran out of time with it.
http::Response bounded_data_request(EngineRequest& req) {
  std::optional<http::Response> answer;
  bool cut = false;
  {
    const PageBound bound(req.statement_timeout_ms);
    answer = data_request(req);
    cut = bound.passed() && answer->status >= 500;
  }
  if (cut) {
    const db::WaitBound closing(page_bound_margin(req.statement_timeout_ms));
    read_page_load(req);
    end_cut_off_load(req, answer_message(*answer));
  }
  return std::move(*answer);
}

}  // namespace

http::Response orvalis360(http::Request& request, const ordered_json& body) {
  instalar_relatorios_por_pessoa();
  EngineRequest req = read_engine_request(request, body);
  req.allowed_equipes = current_allowed_equipes();

  // Generation runs in the load service only: the panel's route refuses it
  // as it refuses a load page.
  if ((req.action == "gerar_indicador" || req.action == "abandonar_carga_completa") && !req.scheduler_route)
    return refusal_answer(GENERATION_MOVED_MESSAGE, 409);
  if (req.action == "gerar_indicador") {
    PanelReading panel;
    panel.source_keys.assign(TARNEL_360_SOURCE_KEYS.begin(), TARNEL_360_SOURCE_KEYS.end());
    panel.generation_id = fiscal_generation_id_from_state;
    return handle_manual_indicator_generation(req.body, panel);
  }
  if (req.action == "abandonar_carga_completa") return abandonar_carga_completa(req);
  if (req.action == "controle_atualizacao") {
    const std::string painel = control_panel(req);
    if (painel != PAINEL_ORVALIS && painel != PAINEL_TARNEL) return refusal_answer("Painel invalido.", 400);
    return controle_atualizacao(req);
  }

  return req.statement_timeout_ms > 0 ? bounded_data_request(req) : data_request(req);
}

}  // namespace quorvel::indicators
