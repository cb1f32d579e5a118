/*
 * Serves indicator dashboards from stored summaries and builds them when no usable one exists. A
 * request goes from dashboard_path through serve_dashboard to saude_dashboard_summary, which looks
 * for a stored row, looks again after re-reading the control, and only then refuses or calls the
 * builder. A signature made from the control row ties a summary to the load it was built from.
 * During a full load, new summaries go into the profile snapshot instead of the summary table. A
 * process-wide completion function, guarded by a mutex, may add to a payload just before it is
 * answered.
 */
#include "indicators/scores/summary_cache.hpp"

#include <memory>
#include <mutex>
#include <set>

#include "common/text.hpp"
#include "config/version.hpp"
#include "db/summary_cache.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/masking.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "indicators/publication/team_snapshot.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

std::mutex& completion_guard() {
  static std::mutex m;
  return m;
}

// Read or replaced only with completion_guard held, as completar_resumo and set_summary_completion
// do.
std::shared_ptr<const SummaryCompletion>& installed_completion() {
  static std::shared_ptr<const SummaryCompletion> c;
  return c;
}

ordered_json& completar_resumo(db::Cursor& cur, const std::string& base, const std::string& quad,
                               const std::string& report, ordered_json& payload) {
  std::shared_ptr<const SummaryCompletion> c;
  {
    // Only the pointer is copied under the lock. The completion then runs unlocked, so a slow one
    // does not block other requests, and the copy keeps it alive if another is installed
    // meanwhile.
    std::lock_guard lock(completion_guard());
    c = installed_completion();
  }
  if (c) (*c)(cur, base, quad, report, payload);
  return payload;
}

std::string status_of(const Control& controle) {
  if (!controle || !controle->is_object()) return "";
  auto it = controle->find("status");
  if (it == controle->end() || it->is_null()) return "";
  return ascii::lower(common::to_text(*it));
}

// Missing, empty and non-whole values all count as 0, so in a signature a null last_id equals a
// last_id of 0.
std::int64_t int_of(const ordered_json& v) {
  if (!json::truthy(v)) return 0;
  auto n = common::whole_number(v);
  return n ? *n : 0;
}

ordered_json scope_json(const std::vector<std::string>& allowed) {
  ordered_json out = ordered_json::array();
  for (const auto& a : allowed) out.push_back(a);
  return out;
}

bool is_map(const ordered_json& v, const char* key) {
  auto it = v.find(key);
  return v.is_object() && it != v.end() && it->is_object();
}

bool rows_have(const ordered_json& list, const std::vector<const char*>& keys) {
  if (!list.is_array()) return false;
  for (const auto& row : list) {
    if (!row.is_object()) return false;
    for (const char* k : keys)
      if (!row.contains(k)) return false;
  }
  return true;
}

ordered_json updated_at_text(const ordered_json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return iso_timestamp(v.get<std::string>());
  return common::to_text(v);
}

// The generation of the full load a snapshot belongs to.
std::string snapshot_generation(const ordered_json& snapshot) {
  if (!snapshot.is_object()) return "";
  // The generation inside em_carga takes precedence; the top-level one is used only when that is
  // absent or empty.
  if (is_map(snapshot, "em_carga")) {
    auto g = snapshot["em_carga"].value("generation_id", ordered_json());
    if (json::truthy(g)) return common::strip(common::to_text(g));
  }
  return json::truthy(snapshot.value("generation_id", ordered_json()))
             ? common::strip(common::to_text(snapshot["generation_id"]))
             : "";
}

// No month of the quadrimestre can be loaded any more: what is stored is all
// there will be.
bool quadrimestre_closed(const std::string& quad) {
  return valid_quadrimestre(ordered_json(quad)) && build_load_context(quad, 0, false).competencias_liberadas.empty();
}

// A forced rebuild needs a finished load of the report; in a closed
// quadrimestre, where no load runs, also one that never finished (or never
// ran): the summary is built from the rows as they are.
bool rebuild_allowed(const std::string& status, const std::string& quad) {
  return status == "success" || (status != "running" && quadrimestre_closed(quad));
}

}  // namespace

std::string not_finished_message(const std::string& report) {
  return "O indicador " + report + " ainda nao concluiu os dados brutos.";
}
std::string changed_message(const std::string& report) {
  return "O indicador " + report + " mudou durante a geracao do resumo.";
}
std::string not_available_message(const std::string& report) {
  return "O resumo do indicador " + report + " ainda não está disponível. Aguarde a conclusão da carga.";
}

// The application version is part of the signature, so a new version makes every stored summary
// stale. Without a control the members are still present, with null and zeros, and the result can
// be compared as usual.
ordered_json saude_dashboard_cache_signature(const Control& controle) {
  ordered_json c = controle && controle->is_object() ? *controle : ordered_json::object();
  ordered_json last_success = c.value("last_success_at", ordered_json());
  if (last_success.is_string()) last_success = iso_timestamp(last_success.get<std::string>());
  return {{"app_version", std::string(config::APP_VERSION)},
          {"last_success_at", last_success},
          {"last_id", int_of(c.value("last_id", ordered_json()))},
          {"rows_processed", int_of(c.value("rows_processed", ordered_json()))}};
}

// Tests the shape of the payload, not its age: version, report, totals and the fields that rows
// must have. A stored summary that fails is treated as absent when the control is a success, which
// leads to a rebuild.
bool saude_dashboard_resumo_atual(const std::string& report, const ordered_json& payload) {
  if (!payload.is_object()) return false;
  auto version = payload.find("resumo_indicador_versao");
  if (version == payload.end() || !version->is_number() || version->get<double>() != SAUDE_DASHBOARD_RESUMO_VERSAO)
    return false;
  if (payload.value("report", ordered_json()) != ordered_json(report) || !is_map(payload, "totals")) return false;
  for (const char* k : {"numerador", "denominador", "percentual"})
    if (!payload["totals"].contains(k)) return false;
  const std::vector<const char*> keys = {"competencia", "numerador", "denominador"};
  // These checks must precede the loops below, which index the rows directly; on a const JSON
  // object a missing key there is undefined behaviour.
  for (const char* list : {"competencias", "competencias_resumo", "data"})
    if (!payload.contains(list) || !rows_have(payload[list], keys)) return false;
  // The months in competencias must be a subset of those in competencias_resumo; extra months in
  // the latter are accepted.
  std::set<std::string> resumo;
  for (const auto& r : payload["competencias_resumo"]) resumo.insert(common::to_text(r["competencia"]));
  for (const auto& r : payload["competencias"])
    if (!resumo.count(common::to_text(r["competencia"]))) return false;
  if (report == "r6_prevencao_cancer") {
    const std::vector<const char*> r6 = {"r6_num_a", "r6_den_a", "r6_num_b", "r6_den_b"};
    if (!rows_have(payload["competencias"], r6) || !rows_have(payload["data"], r6)) return false;
  }
  return true;
}

Control get_saude_dashboard_summary_cache(db::Cursor& cur, const std::string& base, const std::string& quad,
                                          const std::string& report, const Control& controle,
                                          const SummaryScope& scope, bool force_rebuild, bool preservar_publicado) {
  auto row = db::load_with_cursor(cur, SUMMARY_AREA, base, quad, report, scope_json(scope.allowed_equipes));
  const std::string status = status_of(controle);
  const ordered_json signature = saude_dashboard_cache_signature(controle);
  // A forced rebuild either throws here or gets none on the next line, so the stored row is not
  // returned to it.
  if (force_rebuild && !rebuild_allowed(status, quad)) throw SummaryRefusal(not_finished_message(report));
  if (!row || force_rebuild) return std::nullopt;
  // A summary whose signature no longer matches is marked pending whatever
  // the status, so a reader always knows it sees older data.
  const bool pending_refresh = !db::matches(row, signature);
  ordered_json payload = db::decoded((*row)["payload"], ordered_json::object());
  if (!payload.is_object() || !is_map(payload, "totals")) return std::nullopt;
  // After a success only a current and well-formed summary is served, and none makes the caller
  // build anew. With another status, or with preservar_publicado, the older summary is served and
  // pending_refresh tells the reader so.
  if (status == "success" && !preservar_publicado && (pending_refresh || !saude_dashboard_resumo_atual(report, payload)))
    return std::nullopt;
  payload["controle_atualizacao"] = controle ? *controle : ordered_json(nullptr);
  if (payload.contains("config") && payload["config"].is_object() && scope.config) {
    // The labels are refreshed from the caller's function. A failure is only logged, and the
    // summary goes out with its stored config.
    try {
      payload["config"] = scope.config();
    } catch (const std::exception& e) {
      log_warning(e, "Nao foi possivel atualizar os rotulos de {}", report);
    }
  }
  payload["dashboard_cache"] = {
      {"hit", true}, {"pending_refresh", pending_refresh}, {"updated_at", updated_at_text((*row)["updated_at"])}};
  return payload;
}

// Without a successful control nothing is stored and nothing is reported, so a summary built for a
// closed period that never finished is built again on the next request. The payload must be an
// object, since value() throws on other types.
void store_saude_dashboard_summary_cache(db::Cursor& cur, const std::string& base, const std::string& quad,
                                         const std::string& report, const Control& controle,
                                         const ordered_json& payload, const SummaryScope& scope) {
  if (status_of(controle) != "success") return;
  std::int64_t source_rows = int_of(payload.value("total_rows", ordered_json()));
  if (!source_rows) source_rows = int_of(payload.value("total_registros", ordered_json()));
  ordered_json stored = payload;
  // The marker describes a single read and would be wrong in a stored copy.
  if (stored.is_object()) stored.erase("dashboard_cache");
  const ordered_json signature = saude_dashboard_cache_signature(controle);
  // While a full load is under way the summary is held under resumos_em_carga in the snapshot,
  // keyed by report, so a second build of the same report replaces the first. The summary table
  // keeps what was published before.
  if (is_map(scope.perfis_carga, "em_carga")) {
    ordered_json snapshot = ler_snapshot_perfis(cur, base, quad, true);
    if (!snapshot.is_object()) snapshot = ordered_json::object();
    const std::string generation = snapshot_generation(scope.perfis_carga);
    const std::string held = snapshot_generation(snapshot);
    // A different generation in the snapshot means another full load has taken over, and writing
    // would mix the two. A snapshot without a generation is accepted.
    if (!held.empty() && held != generation)
      throw SummaryRefusal("Esta carga foi substituída por outra execução. Reinicie a carga completa.");
    if (!is_map(snapshot, "resumos_em_carga")) snapshot["resumos_em_carga"] = ordered_json::object();
    snapshot["resumos_em_carga"][report] = detail::pending_summary(stored, signature, scope.allowed_equipes);
    set_update_control(cur, base, std::string(PAINEL_ORVALIS), REPORT_EQUIPES_PERFIL, quad, "running", std::nullopt,
                       snapshot, 0, std::string("Resumos preparados; aguardando publicação da carga completa."));
    return;
  }
  db::store_with_cursor(cur, SUMMARY_AREA, base, quad, report, scope_json(scope.allowed_equipes), stored, signature,
                        source_rows);
}

ordered_json saude_dashboard_summary(db::Cursor& cur, const std::string& base, const std::string& quad,
                                     const std::string& report, Control controle, const Builder& builder,
                                     bool force_rebuild, const SummaryScope& scope) {
  const std::string painel(PAINEL_ORVALIS);
  if (force_rebuild) {
    // The control is read again because the caller's copy may be outdated. If a load has started
    // since, its status is running and the rebuild is refused.
    controle = get_update_control_for_update(cur, base, painel, report, quad);
    if (!rebuild_allowed(status_of(controle), quad)) throw SummaryRefusal(changed_message(report));
  }
  Control summary = get_saude_dashboard_summary_cache(cur, base, quad, report, controle, scope, force_rebuild);
  if (!summary && !force_rebuild) {
    // Before anything is built the control is read afresh and the lookup repeated, since another
    // request may have stored the summary, or the load may have changed state, after the first
    // look.
    controle = get_update_control_for_update(cur, base, painel, report, quad);
    ordered_json snapshot = ler_snapshot_perfis(cur, base, quad, true);
    // During a live full load the published summary is kept in service even when its signature is
    // old. An abandoned load does not hold back the rebuild.
    const bool preservar = is_map(snapshot, "em_carga") && !carga_completa_abandonada(cur, base, quad);
    summary = get_saude_dashboard_summary_cache(cur, base, quad, report, controle, scope, false, preservar);
    const std::string status = status_of(controle);
    // Building now would read rows of a failed or unfinished load, so the request is refused. With
    // an empty status, meaning no load has been recorded, the builder still runs.
    if (!summary && (status == "error" || status == "running" || preservar))
      throw SummaryRefusal(not_available_message(report));
  }
  auto add_controls = [&](ordered_json& payload) {
    if (force_rebuild) return;
    // The order matters: the report's own control moves to controle_indicador before the overall
    // control takes over controle_atualizacao. value() returns a copy, so own survives the
    // overwrite. A forced rebuild skips this and keeps the report's control under
    // controle_atualizacao.
    const ordered_json& own = payload.value("controle_atualizacao", ordered_json());
    payload["controle_indicador"] = json::truthy(own) ? own : (controle ? *controle : ordered_json(nullptr));
    payload["controle_atualizacao"] = get_orvalis_geral_update_control(cur, base, quad);
  };
  // Every served summary of R1 and of the per-person reports lists the
  // report's teams that have no data (a no-op for the other reports).
  if (summary) {
    add_controls(*summary);
    return completar_resumo(cur, base, quad, report, *summary);
  }
  ordered_json payload = builder();
  payload["controle_atualizacao"] = controle ? *controle : ordered_json(nullptr);
  // Stored before the marker, the overall control and the completion are added, so these are
  // worked out for each answer and do not become part of the stored summary.
  store_saude_dashboard_summary_cache(cur, base, quad, report, controle, payload, scope);
  payload["dashboard_cache"] = {{"hit", false}};
  add_controls(payload);
  return completar_resumo(cur, base, quad, report, payload);
}

http::Response serve_dashboard(const EngineRequest& req, Handles& handles, const ControlBuilder& builder,
                               const SummaryScope& scope) {
  auto& local = *handles.local;
  Control controle = get_update_control(local.cur(), req.base, req.painel, req.report, req.quad);
  ordered_json result = saude_dashboard_summary(
      local.cur(), req.base, req.quad, req.report, controle, [&] { return builder(local.cur(), controle); },
      req.force_dashboard_cache_rebuild, scope);
  // The commit keeps a summary stored during the read; an exception before it skips the commit.
  // The handles are closed before masking and serialising, so no connection is held during that
  // work.
  local.commit();
  handles.close_all();
  return json_answer(mask_patient_payload(result, false));
}

// Failures become a 500 answer after logging and closing the handles. The text of a UserError is
// shown as it is, while failure_message decides the text for other exceptions.
http::Response dashboard_path(const EngineRequest& req, Handles& handles, const std::string& label,
                              const ControlBuilder& builder, const SummaryScope& scope) {
  try {
    return serve_dashboard(req, handles, builder, scope);
  } catch (const common::UserError& e) {
    log_error(e, "Erro ao consultar cache {}: {}", label, error_log_text(e));
    handles.close_all();
    return refusal_answer("Erro ao consultar cache " + label + ": " + e.what(), 500);
  } catch (const std::exception& e) {
    log_error(e, "Erro ao consultar cache {}: {}", label, error_log_text(e));
    handles.close_all();
    return refusal_answer(failure_message("Erro ao consultar cache " + label + ": ", e), 500);
  }
}

// An empty function uninstalls the completion, and payloads are then answered unchanged. Calls
// already running keep the one they copied.
void set_summary_completion(SummaryCompletion completion) {
  std::lock_guard lock(completion_guard());
  installed_completion() = completion ? std::make_shared<const SummaryCompletion>(std::move(completion)) : nullptr;
}

namespace detail {

// Holds the same four things that the direct path gives to db::store_with_cursor. The row count
// comes from total_rows, or from total_registros when the former is missing or 0.
ordered_json pending_summary(const ordered_json& payload, const ordered_json& signature,
                             const std::vector<std::string>& scope) {
  std::int64_t source_rows = int_of(payload.value("total_rows", ordered_json()));
  if (!source_rows) source_rows = int_of(payload.value("total_registros", ordered_json()));
  return {{"payload", payload}, {"signature", signature}, {"source_rows", source_rows}, {"scope", scope_json(scope)}};
}

}  // namespace detail

}  // namespace quorvel::indicators
