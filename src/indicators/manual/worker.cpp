/*
 * Carries one manual generation from its first report to its close. The reports are loaded one
 * after another through the load route, with their summaries warmed in between, and the first
 * failure ends the sequence and marks the remaining reports as skipped. A full load also draws one
 * generation id, sent with its page loads and warm-ups, and finishes by warming the overall
 * dashboard. Steps are written to the load tracking under the run id as they happen. Exceptions
 * from loading or warming become recorded messages and a false result.
 */
#include "indicators/manual/worker.hpp"

#include <random>
#include <set>

#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/log_text.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// The run's own address wins over the engine setting. With neither, the result is empty and is
// passed on as it is.
std::string api_url_of(const ManualRun& run) {
  if (!run.api_url.empty()) return run.api_url;
  auto s = engine_settings();
  return s ? s->carga_agendada_api_url : "";
}

// Zero is a real value (no pause) and is kept, because only a negative one asks for the setting.
// Without engine settings the pause is 1 second.
double sleep_of(const ManualRun& run) {
  if (run.sleep_seconds >= 0) return run.sleep_seconds;
  auto s = engine_settings();
  return s ? s->carga_manual_sleep_seconds : 1.0;
}

// A missing entry, null, text or boolean counts as 0, so a progress line can be built from an
// incomplete page answer. A float loses its fraction: 12.9 gives 12.
long long int_entry(const ordered_json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

// The fields the warm-up requests share, shaped as the first page of a load (last_id 0). The
// callers add the keys that tell one warm-up from another, and post_warm adds the statement
// timeout.
ordered_json warm_request(const std::string& base, long long population, const std::string& quad,
                          const std::string& report, long long limit) {
  return {{"quad", quad},        {"populacaoIBGE", population}, {"origem", "dashboard"}, {"page_cache", true},
          {"base", base},        {"report", report},            {"limit", limit},        {"last_id", 0},
          {"uniqStarted", 1}};
}

// Takes the request by value because it adds a key to it before sending. A refusal inside the
// answer becomes an exception, so callers handle it just like a failed request.
void post_warm(const std::string& api_url, ordered_json req, long long timeout, const std::string& fallback) {
  req["statement_timeout_ms"] = manual_statement_timeout_ms(timeout);
  const ordered_json answer = manual_post_json(api_url, req, timeout);
  // Only a JSON false is a refusal. An answer without status, or one that is no object, passes,
  // and so does a status of 0, since nlohmann does not hold a number equal to a boolean.
  if (answer.is_object() && answer.contains("status") && answer["status"] == ordered_json(false)) {
    const ordered_json m = answer.value("message", ordered_json());
    // A text message is used as it stands, another JSON value is dumped to text, and a missing,
    // null or empty one gives way to the caller's fallback.
    const std::string text = m.is_string() ? m.get<std::string>() : (m.is_null() ? "" : json::dumps(m));
    throw std::runtime_error(text.empty() ? fallback : text);
  }
}

// The tracking of one run: its task, client and run id.
struct Trail {
  RunId id;
  std::string task;
  std::string base;
  std::string nome;
  // Fills in the run's fixed values, so a step gives only the report, its status and the message.
  void report(const std::string& report, const std::string& status, const std::string& message) const {
    manual_client_report(id, task, base, nome, report, status, message);
  }
};

// How a report's cut goes to the log: a load cut because its own service
// is stopping is the stop (one line: the stop's close ends the run and
// gives a full load's profiles up); a load whose report another load took
// over (or whose key the report does not know) is that refusal, told by the
// load service (one line); any other cut is a failure, with its trace.
void log_cut(const std::exception& e, const ManualRun& run, const std::string& report, const std::string& failure) {
  if (dynamic_cast<const LoadTaken*>(&e) != nullptr) {
    logger()->warn("Disparo manual {}/{} parado: {}", run.base, report, failure);
    return;
  }
  if (dynamic_cast<const LoadServiceStopped*>(&e) == nullptr) {
    log_error(e, "Erro no disparo manual {}/{}: {}", run.base, report, failure);
    return;
  }
  logger()->warn("Carga de {} de {} parada pelo fim do servico de cargas; o fechamento da parada encerra a execucao.",
                 report, run.base);
}

}  // namespace

// Compared as sets: order and duplicates do not matter, but one report too few or too many makes
// the load partial. The result decides whether the run gets a generation id and warms the overall
// dashboard.
bool is_full_load_selection(const std::vector<std::string>& reports) {
  const std::set<std::string> given(reports.begin(), reports.end());
  const auto& all = MANUAL_ORVALIS_REPORTS();
  return given == std::set<std::string>(all.begin(), all.end());
}

std::string new_generation_id() {
  std::random_device rd;
  // The distribution is over int because the standard does not allow character types there; each
  // draw fits one byte.
  std::uniform_int_distribution<int> dist(0, 255);
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(dist(rd));
  // The high half of byte 6 becomes the version (0xAB turns into 0x4B) and the top two bits of
  // byte 8 the variant (0xFF turns into 0xBF). The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the closing null byte make exactly 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Unlike is_full_load_selection, this compares the lists in order, so the same reports in another
// order get a count or a joined text. Only the wording of messages depends on it.
std::string manual_report_group_label(const std::vector<std::string>& reports) {
  if (reports == std::vector<std::string>{"fiscal"}) return "Tarnel 360";
  if (reports == MANUAL_ORVALIS_REPORTS()) return "Todos os indicadores";
  if (reports == std::vector<std::string>{"c2_cuidado_infantil", "c2_acompanhamento_integral", "r2_cuidado_infantil",
                                          "r2_acompanhamento_integral"})
    return "C2 e R2 com acompanhamento integral";
  if (reports == std::vector<std::string>{"c3_gestacao_puerperio", "c3_acompanhamento_integral",
                                          "r3_gestacao_puerperio", "r3_acompanhamento_integral"})
    return "C3 e R3 com acompanhamento integral";
  // Four or more reports outside the known groups give a count, such as "5 indicadores". Up to
  // three are joined by name, as in "A e B e C", and an empty list gives an empty text.
  if (reports.size() > 3) return std::to_string(reports.size()) + " indicadores";
  std::string out;
  for (const auto& r : reports) {
    if (!out.empty()) out += " e ";
    out += manual_report_label(r);
  }
  return out;
}

ProgressCallback manual_quorvel_progress_callback(const RunId& run_id, const std::string& task,
                                                  const std::string& base, const std::string& client_name,
                                                  const std::string& report) {
  const std::string label = manual_report_label(report);
  // Captures copies, not references, so the callback stays valid after the arguments are gone.
  // Page 3 with 150 rows, going from id 100 to id 150, reads "pagina 3, 150 registro(s)
  // acumulado(s), cursor 100->150.".
  return [=](const ordered_json& progress) {
    const std::string message = label + " em execucao: pagina " + std::to_string(int_entry(progress, "page")) +
                                ", " + std::to_string(int_entry(progress, "total_rows")) +
                                " registro(s) acumulado(s), cursor " + std::to_string(int_entry(progress, "last_id")) +
                                "->" + std::to_string(int_entry(progress, "next_id")) + ".";
    manual_client_report(run_id, task, base, client_name, report, "running", message);
  };
}

// Asks for a forced rebuild with a row limit of 1. With mark_full_load_complete the same request
// also reports the full load as finished, so it must come after all its reports have succeeded.
void warm_manual_saude_geral_cache(const std::string& api_url, const std::string& base, long long population,
                                   const std::string& quad, long long timeout, bool mark_full_load_complete,
                                   const std::string& profile_generation_id) {
  ordered_json req = warm_request(base, population, quad, "geral", 1);
  req["force_cache_rebuild"] = true;
  req["mark_full_load_complete"] = mark_full_load_complete;
  req["profile_generation_id"] = profile_generation_id;
  post_warm(api_url, std::move(req), timeout, "Falha ao aquecer dashboard geral");
}

void warm_manual_saude_report_cache(const std::string& api_url, const std::string& base, long long population,
                                    const std::string& quad, const std::string& report, long long timeout,
                                    bool full_load_pipeline, const std::string& profile_generation_id) {
  // A report without a dashboard summary is passed over silently, so a direct caller need not
  // check first.
  if (!in_set(MANUAL_DASHBOARD_CACHE_REPORTS(), report)) return;
  ordered_json req = warm_request(base, population, quad, report, report == "cad_acomp" ? 100000 : 50000);
  req["warm_dashboard_cache"] = true;
  req["full_load_pipeline"] = full_load_pipeline;
  req["profile_generation_id"] = profile_generation_id;
  post_warm(api_url, std::move(req), timeout, "Falha ao aquecer resumo " + report);
}

void warm_manual_fiscal_cache(const std::string& api_url, const std::string& base, long long population,
                              const std::string& quad, long long timeout, const std::string& generation_id) {
  // Checked before anything is sent: the request finalizes the load of one given generation, and
  // an empty id would not name any.
  if (generation_id.empty()) throw std::runtime_error("Identificador da geracao Fiscal ausente.");
  ordered_json req = warm_request(base, population, quad, "Resumo", manual_report_limit("fiscal"));
  req["summary_only"] = true;
  req["finalize_fiscal_load"] = true;
  req["generation_id"] = generation_id;
  post_warm(api_url, std::move(req), timeout, "Falha ao aquecer cache do Tarnel 360");
}

void abandon_manual_full_load(const std::string& api_url, const std::string& base, const std::string& quad,
                              long long timeout, const std::string& profile_generation_id) {
  // A stopping service takes no request: the stop's close of the run gives
  // the profiles up.
  if (profile_generation_id.empty() || manual_load_stop_requested()) return;
  // This runs while a failure is already being handled, so an error here is logged and swallowed.
  // Letting it out would hide the cut that ended the load.
  try {
    ordered_json req = {{"action", "abandonar_carga_completa"},
                        {"profile_generation_id", profile_generation_id},
                        {"quad", quad},
                        {"base", base},
                        {"statement_timeout_ms", manual_statement_timeout_ms(timeout)}};
    manual_post_json(api_url, req, timeout);
  } catch (const std::exception& e) {
    logger()->warn("Nao foi possivel liberar os perfis da carga completa de {}: {}", base, error_log_text(e));
  }
}

bool run_manual_indicator_generation(const ManualRun& run) {
  // Only a list holding "fiscal" and nothing else is tracked as tarnel_360. A list that mixes it
  // with other reports runs as orvalis360.
  const std::string task = run.reports == std::vector<std::string>{"fiscal"} ? "tarnel_360" : "orvalis360";
  const Trail trail{run.run_id, task, run.base, run.client_name};
  const bool full = is_full_load_selection(run.reports);
  // Drawn once per run, so the loads, the summaries, the overall dashboard and a possible abandon
  // all name the same generation. For a partial load it stays empty, which also turns the abandon
  // into a no-op.
  const std::string generation = full ? new_generation_id() : "";
  const std::string label = manual_report_group_label(run.reports);
  const std::string api_url = api_url_of(run);
  // Names the step that a failure is recorded under. An empty selection has no report of its own,
  // so its error goes to "geral".
  std::string current = run.reports.empty() ? "geral" : run.reports.front();
  // Ends the client's record first and then, only when finish_execution is set, the run itself.
  // With it off, the run stays open after this client.
  auto close = [&](const std::string& status, const std::string& message, const std::string& run_message) {
    manual_client_finish(run.run_id, task, run.base, run.client_name, status, message);
    if (run.finish_execution) manual_finish_execution(run.run_id, status, run_message);
  };
  try {
    // Thrown inside the try so that an empty selection is recorded and closed by the outer handler
    // like other failures.
    if (run.reports.empty()) throw std::runtime_error("Nenhum indicador informado para disparo manual.");
    manual_client_start(run.run_id, task, run.base, run.client_name, "Disparo manual | " + run.quad);
    std::string report_failure;
    // The current report's load: its control is its own once a page of it was answered.
    DrivenLoad driven(run.base, current, run.quad, run.run_id);
    for (size_t i = 0; i < run.reports.size(); ++i) {
      const std::string& report = run.reports[i];
      current = report;
      // Replaced before the inner try, so that end_cut in the handler acts on this report's
      // control and not on the previous one's.
      driven = DrivenLoad(run.base, report, run.quad, run.run_id);
      try {
        const std::string report_label = manual_report_label(report);
        long long limit = 0;
        // A limit that is missing or 0 falls back to the report's own page size.
        if (auto it = run.limit_by_report.find(report); it != run.limit_by_report.end()) limit = it->second;
        if (limit == 0) limit = manual_report_limit(report);
        ManualLoad load;
        load.api_url = api_url;
        load.base = run.base;
        load.population = run.population;
        load.quad = run.quad;
        load.limit = limit;
        load.timeout = run.timeout;
        load.sleep_seconds = sleep_of(run);
        load.force_full_quad = run.force_full_quad;
        load.panel = run.panel;
        load.load_key = driven.key();
        // Holds driven by reference, which works because driven is declared outside the loop and
        // outlives the load. The page is marked as answered before it is recorded, so if the
        // recording throws, end_cut already knows that a page was answered.
        load.progress = [&driven, record = manual_quorvel_progress_callback(run.run_id, task, run.base,
                                                                             run.client_name, report)](
                            const ordered_json& progress) {
          driven.page_answered();
          record(progress);
        };
        trail.report(report, "running", report_label + " em execucao.");
        // Fiscal loads under the report name "Resumo" while its tracking keeps "fiscal". Its
        // generation id is read from the final load state; without a reader the id is empty and
        // the warm-up throws, which ends the report as an error.
        if (report == "fiscal") {
          load.report = "Resumo";
          const ordered_json state = run_manual_incremental(load);
          trail.report(report, "running", "Aquecendo cache do Tarnel 360.");
          warm_manual_fiscal_cache(api_url, run.base, run.population, run.quad, run.timeout,
                                   run.panel.generation_id ? run.panel.generation_id(state) : "");
          trail.report(report, "success", "Tarnel 360 processado.");
          continue;
        }
        load.report = report;
        load.full_load_pipeline = full;
        load.profile_generation_id = generation;
        run_manual_incremental(load);
        // The same test as inside the warm-up, repeated so that the "Gerando resumo local" step is
        // recorded only when there is a summary to build.
        if (in_set(MANUAL_DASHBOARD_CACHE_REPORTS(), report)) {
          trail.report(report, "running", "Gerando resumo local de " + report_label + ".");
          warm_manual_saude_report_cache(api_url, run.base, run.population, run.quad, report, run.timeout, full,
                                         generation);
        }
        trail.report(report, "success", report_label + " processado.");
      } catch (const std::exception& e) {
        if (const auto* taken = dynamic_cast<const LoadTaken*>(&e); taken && taken->closed_under_it()) {
          // Its run was closed under it (a recovery, a stop): that close is
          // its end, and nothing more of this one is written (no record, no
          // close, no release of the full load's profiles).
          logger()->warn("Disparo manual {}/{} parado sem gravar nada: {}", run.base, current, e.what());
          return false;
        }
        // Another load that took its report over (or a key the report does
        // not know) ends it as any cut does, in the load service's words,
        // which name that load: its run, client row and details close, and
        // the next load of it may start at once.
        report_failure = e.what();
        log_cut(e, run, current, report_failure);
        // A load cut after one of its pages was answered (the PEC or the own
        // database gone, an answer the driver could not use, its summary
        // failing) leaves its control "running": it ends in the cut's words.
        driven.end_cut(report_failure);
        trail.report(current, "error", report_failure);
        // One cut ends the sequence. With A, B and C selected and B failing, A keeps its success,
        // B gets the error and C is recorded as skipped.
        for (size_t k = i + 1; k < run.reports.size(); ++k)
          trail.report(run.reports[k], "skipped", "Nao executado devido a falha anterior em " + current + ".");
        break;
      }
    }
    std::string geral_failure;
    // A fiscal run has no overall dashboard step. Otherwise "geral" gets a closing record in each
    // case: success, error, or skipped with its reason.
    if (task == "orvalis360") {
      current = "geral";
      if (report_failure.empty() && full) {
        trail.report("geral", "running", "Aquecendo dashboard geral apos todos os indicadores.");
        try {
          warm_manual_saude_geral_cache(api_url, run.base, run.population, run.quad, run.timeout, true, generation);
          trail.report("geral", "success", "Dashboard geral aquecido.");
        } catch (const std::exception& e) {
          // Kept apart from report_failure: the reports stay recorded as successful, while the run
          // as a whole still closes as an error.
          geral_failure = e.what();
          log_cut(e, run, "geral", geral_failure);
          trail.report("geral", "error", geral_failure);
        }
      } else {
        trail.report("geral", "skipped",
                     report_failure.empty() ? "Dashboard geral preservado: disparo parcial de indicadores."
                                            : "Dashboard geral preservado devido a falha em indicador.");
      }
    }
    if (!report_failure.empty() || !geral_failure.empty()) {
      // A full load that did not publish gives its frozen team profiles up,
      // so dashboards and team-scoped users are not held until the next one;
      // when the route cannot take that now, the run's end closes them.
      if (full) abandon_manual_full_load(api_url, run.base, run.quad, run.timeout, generation);
      std::string message = report_failure;
      if (!geral_failure.empty()) message += (message.empty() ? "" : " | ") + ("Dashboard geral: " + geral_failure);
      close("error", message, message);
      return false;
    }
    close("success", label + " processado para " + run.quad + ".", "Disparo manual finalizado: " + label + ".");
    return true;
  } catch (const std::exception& e) {
    // Reached by what the inner handlers do not catch, such as an empty selection or a tracking
    // call that throws. The error is recorded under the step held in current.
    const std::string message = e.what();
    log_cut(e, run, current, message);
    trail.report(current, "error", message);
    close("error", message, message);
    if (full) abandon_manual_full_load(api_url, run.base, run.quad, run.timeout, generation);
    return false;
  }
}

}  // namespace quorvel::indicators
