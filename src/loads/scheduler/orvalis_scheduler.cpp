/*
 * Runs one scheduled load: it decides from the window, the start interval and the attempts already
 * filed whether there is work, then loads each client's reports page by page through the service.
 * One Run passes from scheduler_main through run_body, client_loop and run_task; raw loads come
 * first and publish_task_caches builds the summaries from them. Failures leave as exceptions or as
 * entries in the Run, and close_run turns them into the ends of the run records and the state
 * file. The shared Interruptible holds what a stop signal needs to close the same records, so it
 * must be filled as runs open and emptied once they end.
 */
#include "loads/scheduler/orvalis_scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "config/paths.hpp"
#include "db/connection.hpp"
#include "db/error_text.hpp"
#include "db/identifiers.hpp"
#include "db/schema_gate.hpp"
#include "db/scope.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/integral/lifecycle.hpp"
#include "indicators/integral/names.hpp"
#include "loads/scheduler/catalogue.hpp"
#include "loads/scheduler/console.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/scheduler/page_protocol.hpp"
#include "loads/scheduler/state_file.hpp"
#include "loads/scheduler/windows.hpp"
#include "loads/service/stop.hpp"
#include "loads/tracking/runs.hpp"
#include "pec/client_settings.hpp"
#include "platform/json.hpp"
#include "settings/store.hpp"

namespace quorvel::loads {

namespace {

using Clock_ = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the host's time does not distort a duration.
double seconds_since(Clock_::time_point t) { return std::chrono::duration<double>(Clock_::now() - t).count(); }

std::string new_uuid4() {
  std::random_device rd;
  std::uniform_int_distribution<int> dist(0, 255);
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(dist(rd));
  // The high half of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10 (the
  // variant): 0xAB turns into 0x4B, and 0xFF into 0xBF. The other bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hexadecimal digits, 4 hyphens and the closing null.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// --- the interrupted run ---------------------------------------------------------
// What a SIGTERM or SIGINT must close: the run records opened so far, the
// state file and the window occurrence of the run.
struct Interruptible {
  // Guards the fields below, which run_body and close_run write and close_interrupted_run reads.
  std::mutex lock;
  std::vector<long long> run_ids;
  std::string state_file;
  // True only between the recorded start of a run and its close; while it is false an interruption
  // leaves the state file as it is.
  bool scheduler_started = false;
  std::string window_key;
  Clock clock;
};
// One state for the whole process, built on first use, because the stop callback takes no argument
// through which a Run could reach it.
Interruptible& interruptible() {
  static Interruptible state;
  return state;
}

// Changes only the keys of the ending and keeps the rest of the loaded state. With an empty
// window_key an existing resume_window_key also stays.
void write_interruption(const std::string& state_file, const std::string& status, const std::string& message,
                        const std::string& window_key, const Clock& clock) {
  json state = load_scheduler_state(state_file);
  state["last_finished_at"] = to_iso(clock.current());
  state["last_status"] = status;
  state["last_message"] = message;
  state["updated_at"] = to_iso(clock.current());
  if (!window_key.empty()) state["resume_window_key"] = window_key;
  save_scheduler_state(state_file, state);
}

// --- run state -------------------------------------------------------------------

struct Run {
  SchedulerOptions opt;
  Clock clock;
  std::string quad;
  // Tasks in the order in which their first report was asked for, each with its own reports. A
  // vector rather than a map keeps that order for the run.
  std::vector<std::pair<std::string, std::vector<std::string>>> task_reports;
  // A task's id is empty when its start gave none; such a task still runs and passes the empty id
  // on.
  std::vector<std::pair<std::string, std::optional<long long>>> run_ids;
  // Errors by task, from which close_run ends each task's record. The errors list below is by
  // client instead and decides the exit status.
  std::map<std::string, std::vector<std::string>> task_errors;
  std::vector<std::pair<std::string, std::string>> errors;
  // Counts clients whose attempt was marked as started, including those then ignored for an
  // inactive e-SUS.
  int eligible_clients_started = 0;
  std::string run_status = "success";
  std::string run_message = "Atualizacao finalizada.";
  bool scheduler_started = false;
  // Set when an exception left run_body, so the run did not reach its own ending.
  bool aborted = false;
  bool db_ready = false;
  WindowOccurrence occurrence;

  // A task that is not listed and a task without an id both give an empty result.
  std::optional<long long> run_id(const std::string& task) const {
    for (const auto& [t, id] : run_ids)
      if (t == task) return id;
    return std::nullopt;
  }
};

void mark_reports(const std::optional<long long>& run_id, const std::string& task, const std::string& base,
                  const std::string& name, const std::vector<std::string>& reports, const std::string& status,
                  const std::string& message, const std::string& phase = "") {
  for (const auto& r : reports) quorvel_client_report(run_id, task, base, name, r, status, message, std::nullopt, phase);
}

// Gives the function that records each answered page. It captures its arguments by copy, since it
// is stored in the PagedLoad and called long after this function has returned.
std::function<void(const json&)> progress_callback(const std::optional<long long>& run_id, const std::string& task,
                                                   const std::string& base, const std::string& name,
                                                   const std::string& report) {
  const std::string label = report_label(report);
  return [=](const json& p) {
    // A key that is missing or not a number counts as 0, so an incomplete progress object still
    // yields a full message.
    auto num = [&](const char* k) { return p.contains(k) && p[k].is_number() ? p[k].get<long long>() : 0LL; };
    quorvel_client_report(run_id, task, base, name, report, "running",
                          label + " em execucao: pagina " + std::to_string(num("page")) + ", " +
                              std::to_string(num("total_rows")) + " registro(s) acumulado(s), cursor " +
                              std::to_string(num("last_id")) + "->" + std::to_string(num("next_id")) + ".",
                          std::nullopt, "raw");
  };
}

// The fields that the summary requests have in common; last_id 0 asks from the beginning. Callers
// add the flags that tell one kind of summary from another.
json base_request(const Run& run, const std::string& base, long long population, const std::string& report,
                  long long limit) {
  return json{{"quad", run.quad},          {"populacaoIBGE", population}, {"origem", "dashboard"},
              {"page_cache", true},        {"base", base},                {"report", report},
              {"limit", limit},            {"last_id", 0},                {"uniqStarted", 1}};
}

// Only a status that is the boolean false counts as a failure. An answer that is not an object, or
// one whose status is missing or of another type, passes.
void check_warm_answer(const json& answer, const std::string& fallback) {
  if (!answer.is_object()) return;
  auto st = answer.find("status");
  if (st != answer.end() && st->is_boolean() && !st->get<bool>()) {
    auto m = answer.find("message");
    const std::string msg = m != answer.end() && m->is_string() ? m->get<std::string>() : "";
    throw std::runtime_error(msg.empty() ? fallback : msg);
  }
}

// One summary request: posted with the run's time-outs; an answer whose
// status is false fails with its message or `fallback`.
json post_warm(const Run& run, json req, const std::string& fallback) {
  req["statement_timeout_ms"] = request_statement_timeout_ms(run.opt.timeout);
  json answer = post_json(run.opt.api_url, req, run.opt.timeout);
  check_warm_answer(answer, fallback);
  return answer;
}

void warm_fiscal_cache(const Run& run, const std::string& base, long long population, const std::string& gen) {
  // Without a generation there is nothing to finalize, so this fails before any request;
  // publish_task_caches records it as the error of the fiscal report.
  if (gen.empty()) throw std::runtime_error("Identificador da geracao Fiscal ausente.");
  json req = base_request(run, base, population, "Resumo", run.opt.limit_fiscal);
  req["summary_only"] = true;
  req["finalize_fiscal_load"] = true;
  req["generation_id"] = gen;
  const json answer = post_warm(run, req, "Falha ao aquecer cache do Tarnel 360");
  say(base + " fiscal cache aquecido registros=" + std::to_string(response_int(answer, {"count_rows"})) +
      " last_id=" + std::to_string(response_int(answer, {"last_id"})));
}

void warm_saude_report_cache(const Run& run, const std::string& base, long long population, const std::string& report,
                             bool full, const std::string& gen) {
  // Reports without a dashboard cache are left alone and no request is made for them.
  if (!dashboard_cache_reports().count(report)) return;
  json req = base_request(run, base, population, report, report == "cad_acomp" ? 100000 : 50000);
  req["warm_dashboard_cache"] = true;
  req["full_load_pipeline"] = full;
  req["profile_generation_id"] = gen;
  post_warm(run, req, "Falha ao aquecer cache do painel " + report);
  say(base + " dashboard " + report + " cache aquecido");
}

// Marks the full load complete under the generation id that its raw loads and report summaries
// carried. publish_task_caches calls it last, after every single summary succeeded, so a failed
// summary leaves the general dashboard untouched.
void warm_saude_geral_cache(const Run& run, const std::string& base, long long population, const std::string& gen) {
  json req = base_request(run, base, population, "geral", 1);
  req["force_cache_rebuild"] = true;
  req["mark_full_load_complete"] = true;
  req["profile_generation_id"] = gen;
  post_warm(run, req, "Falha ao aquecer cache do dashboard geral");
  say(base + " dashboard geral Orvalis cache aquecido");
}

// A full load that failed gives its team-profile generation up.
void abandon_full_load(const Run& run, const std::string& base, long long population, const std::string& gen) {
  // An empty id means a partial load, which opened no generation.
  if (gen.empty()) return;
  try {
    json req = {{"action", "abandonar_carga_completa"},
                {"profile_generation_id", gen},
                {"quad", run.quad},
                {"populacaoIBGE", population},
                {"origem", "dashboard"},
                {"base", base},
                {"report", "geral"},
                {"limit", 1},
                {"last_id", 0},
                {"statement_timeout_ms", request_statement_timeout_ms(run.opt.timeout)}};
    post_json(run.opt.api_url, req, run.opt.timeout);
  } catch (const std::exception& e) {
    // The failure is only told. The caller is already dealing with the error that ended the load,
    // and throwing here would put this one in its place.
    say("Nao foi possivel abandonar a carga completa de " + base + ": " + e.what());
  }
}

// What run_task gathers during the raw loads and hands to publish_task_caches: the messages and
// durations per report, and the generation ids by which the service is asked to summarize.
struct CacheJob {
  std::string task;
  std::optional<long long> run_id;
  std::string base, client_name;
  long long population = 0;
  std::vector<std::string> reports;
  std::vector<std::pair<std::string, std::string>> raw_messages;
  std::map<std::string, double> raw_durations;
  std::map<std::string, std::string> raw_generation_ids;
  bool full_saude_load = false;
  std::string profile_generation_id;

  // Empty for a report that has no raw message; the caller then puts a general text in its place.
  std::string raw_message(const std::string& r) const {
    for (const auto& [k, v] : raw_messages)
      if (k == r) return v;
    return "";
  }
  double raw_duration(const std::string& r) const {
    auto it = raw_durations.find(r);
    return it == raw_durations.end() ? 0.0 : it->second;
  }
};

// Builds the summaries of one task after all its raw loads succeeded. It returns an empty text on
// success and the error text on a failure, which it has already recorded; only an unavailable
// service is thrown on, as that ends the whole run.
std::string publish_task_caches(const Run& run, const CacheJob& job) {
  // The report to blame when something throws. It stays empty for the other task until its first
  // summary begins, and then no report row gets the error.
  std::string current = job.task == "tarnel_360" ? "fiscal" : "";
  std::set<std::string> completed;
  double work = 0;
  // The client's total starts from the raw loads and grows with each summary: raw loads of 40 and
  // 20 s with summaries of 5 and 3 s finish as 68 s, while the first report alone shows 45 s.
  for (const auto& [k, v] : job.raw_durations) work += v;
  auto report = [&](const std::string& r, const std::string& status, const std::string& msg,
                    std::optional<double> d = std::nullopt) {
    quorvel_client_report(job.run_id, job.task, job.base, job.client_name, r, status, msg, d, "summary");
  };
  try {
    if (job.task == "tarnel_360") {
      const auto start = Clock_::now();
      report("fiscal", "running", "Validando resumo local do Tarnel 360.");
      auto gen = job.raw_generation_ids.find("fiscal");
      // A missing generation is passed as an empty text, which warm_fiscal_cache refuses.
      warm_fiscal_cache(run, job.base, job.population, gen == job.raw_generation_ids.end() ? "" : gen->second);
      const double el = seconds_since(start);
      work += el;
      std::string raw = job.raw_message("fiscal");
      if (raw.empty()) raw = "Fiscal processado.";
      report("fiscal", "success", raw + " Cache validado em " + format_elapsed(el) + ".", job.raw_duration("fiscal") + el);
      completed.insert("fiscal");
    } else {
      for (const auto& r : job.reports) {
        if (!dashboard_cache_reports().count(r)) continue;
        // Set before the request, so a failure is recorded against this report and not the one
        // before it.
        current = r;
        const auto start = Clock_::now();
        report(r, "running", "Gerando resumo local para navegacao rapida.");
        warm_saude_report_cache(run, job.base, job.population, r, job.full_saude_load, job.profile_generation_id);
        const double el = seconds_since(start);
        work += el;
        std::string raw = job.raw_message(r);
        if (raw.empty()) raw = report_label(r) + " processado.";
        report(r, "success", raw + " Resumo gerado em " + format_elapsed(el) + ".", job.raw_duration(r) + el);
        completed.insert(r);
      }
      if (job.full_saude_load) {
        // The general dashboard is built only for a full load and only here, after the loop,
        // because it draws together the summaries just made.
        current = "geral";
        const auto start = Clock_::now();
        report("geral", "running", "Consolidando dashboard geral apos todos os indicadores.");
        warm_saude_geral_cache(run, job.base, job.population, job.profile_generation_id);
        const double el = seconds_since(start);
        work += el;
        report("geral", "success", "Dashboard geral publicado em " + format_elapsed(el) + ".", el);
        completed.insert("geral");
      }
    }
    quorvel_client_finish(job.run_id, job.task, job.base, job.client_name, "success",
                          "Quadrimestre " + run.quad + " processado e resumos locais publicados.", work);
    return "";
  } catch (const ServiceUnavailable&) {
    // Nothing is recorded here, since the runs are closed as a whole when the exception reaches
    // scheduler_main.
    throw;
  } catch (const std::exception& e) {
    const std::string err = e.what();
    if (!current.empty()) report(current, "error", err);
    if (job.task == "orvalis360") {
      // With reports A, B and C and a failure in B, A keeps its success, B has the error and C is
      // marked as skipped. Reports without a dashboard cache already ended in their raw phase and
      // are not touched.
      for (const auto& r : job.reports)
        if (dashboard_cache_reports().count(r) && r != current && !completed.count(r))
          report(r, "skipped", "Resumo nao executado devido a falha anterior na fase local.");
      if (job.full_saude_load && current != "geral")
        report("geral", "skipped", "Dashboard geral preservado devido a falha em resumo individual.");
    }
    quorvel_client_finish(job.run_id, job.task, job.base, job.client_name, "error",
                          "Dados gerados, mas o resumo local falhou: " + err, work);
    // Returned rather than thrown, so the client's remaining tasks still run.
    return "Resumo local " + (current.empty() ? job.task : current) + ": " + err;
  }
}

// Takes the population as a number or as text. A missing, null or unreadable value gives 0, and a
// fraction is cut off.
long long population_of(const json& client) {
  auto it = client.find("populacao_ibge");
  if (it == client.end() || it->is_null()) return 0;
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    try {
      // stoll reads the leading digits and stops there: "12000 hab" gives 12000.
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// A missing key, a null column and a value that is not text all read as empty, so callers need no
// check of their own.
std::string text_of(const json& client, const char* key) {
  auto it = client.find(key);
  if (it == client.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool is_integral_report(const std::string& report) {
  const auto& keys = indicators::INTEGRAL_REPORTS();
  return std::find(keys.begin(), keys.end(), report) != keys.end();
}

// How long the report's integral generation of this client took last time.
double expected_integral_seconds(const std::string& base, const std::string& report) {
  std::optional<double> seconds;
  try {
    db::cursor(false, [&](db::Cursor& cur) {
      seconds = indicators::last_integral_generation_seconds(cur, db::safe_base_suffix(base), report);
    });
  } catch (const std::exception& e) {
    // Not knowing the last duration does not stop the load; the default below stands in for it.
    say("Duracao anterior de " + report + " indisponivel para " + base + ": " + e.what());
  }
  // Zero and negative durations are treated as unknown, since they would make any start look early
  // enough.
  return seconds && *seconds > 0 ? *seconds : INTEGRAL_EXPECTED_SECONDS;
}

// Holds an integral generation of an open quadrimestre back until it can
// end on the day it begins.
void wait_for_integral_day(const Run& run, const std::optional<long long>& run_id, const std::string& task,
                           const std::string& base, const std::string& client_name, const std::string& report) {
  // The end as ISO text, which integral_generation_start compares with today's date as a string.
  const std::string quad_end = indicators::iso_date(indicators::integral_quad_end(nlohmann::ordered_json(run.quad)));
  // The estimate decides the wait: a longer last generation makes the hold begin earlier in the
  // evening.
  const double expected = expected_integral_seconds(base, report);
  const Instant now = run.clock.current();
  const Instant start = integral_generation_start(now, run.clock.zone, quad_end, expected);
  if (start <= now) return;
  const std::string message = report_label(report) + " aguardando a meia-noite: a geracao (cerca de " +
                              format_elapsed(expected) + ") nao terminaria no dia em que comeca.";
  // Recorded before the sleep, so that whoever watches the run sees why the report stands still
  // for what may be hours.
  quorvel_client_report(run_id, task, base, client_name, report, "running", message, std::nullopt, "raw");
  say(base + " " + message);
  // Waits on the run's clock, which a test can move. Both lock files stay held meanwhile.
  run.clock.sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(start - now));
}

// Files the attempt under the occurrence fixed at the start of the run, the same one run_body
// looks up to pass over clients already attempted.
void mark_attempt(const Run& run, const std::string& base, const std::string& status, const std::string& message) {
  mark_client_attempted(run.opt.state_file, base, run.occurrence, status, message, run.clock);
}

// One task of a processed client; a report failure throws after recording it.
void run_task(Run& run, const std::string& task, const std::vector<std::string>& reports, const std::string& base,
              long long population, const std::string& client_name, bool& client_failed) {
  const auto run_id = run.run_id(task);
  const std::set<std::string> report_set(reports.begin(), reports.end());
  // Full means exactly the complete set of reports; order and repeats do not matter. With one
  // report left out the load is partial: it gets no generation id and the general dashboard is
  // kept as it was.
  const bool full = task == "orvalis360" && report_set == full_saude_reports();
  // One id for all reports of this client's load, so the service can tell which of them belong
  // together.
  const std::string generation = full ? new_uuid4() : "";
  quorvel_client_start(run_id, task, base, client_name, "Quadrimestre " + run.quad);
  mark_reports(run_id, task, base, client_name, reports, "pending", "Etapa aguardando execucao.", "queued");
  if (full)
    quorvel_client_report(run_id, task, base, client_name, "geral", "pending",
                          "Dashboard geral aguardando os indicadores.", std::nullopt, "queued");
  CacheJob job;
  job.task = task;
  job.run_id = run_id;
  job.base = base;
  job.client_name = client_name;
  job.population = population;
  job.reports = reports;
  job.full_saude_load = full;
  job.profile_generation_id = generation;
  std::string current;
  // The current report's load: its control is its own once a page of it was answered.
  indicators::DrivenLoad driven(base, "", run.quad, run_id);
  try {
    for (const auto& report : reports) {
      // Set before anything below can throw, since the catch block names the failed report by it.
      current = report;
      // Replaced for each report but declared outside the try, so the catch block can end the load
      // that was cut.
      driven = indicators::DrivenLoad(base, report, run.quad, run_id);
      // Checked before every report, as one client's reports can outlast the window.
      ensure_execution_window(run.opt.execution_window, run.clock);
      quorvel_client_report(run_id, task, base, client_name, report, "running",
                            report_label(report) + " em execucao.", std::nullopt, "raw");
      PagedLoad load;
      load.api_url = run.opt.api_url;
      load.base = base;
      load.population = population;
      load.quad = run.quad;
      load.timeout = run.opt.timeout;
      load.sleep_seconds = run.opt.sleep;
      load.execution_window = run.opt.execution_window;
      load.load_key = driven.key();
      // driven is captured by reference, which holds because the PagedLoad lives only within this
      // pass of the loop and driven outlives it. The recording function is moved in by value.
      load.progress_callback = [&driven, record = progress_callback(run_id, task, base, client_name, report)](
                                   const json& progress) {
        driven.page_answered();
        record(progress);
      };
      if (report == "fiscal") {
        load.report = "Resumo";
        load.limit = run.opt.limit_fiscal;
        const json stats = run_incremental(load, run.clock);
        const std::string msg = processed_message("Fiscal", stats);
        const double duration = stats.value("elapsed", 0.0);
        std::string gen;
        // Takes the first entry of the state that carries a usable generation_id. Text is used as
        // it stands and any other type as its JSON form, so the number 42 becomes "42". When none
        // is found gen stays empty and the summary phase fails on it.
        for (const auto& [k, v] : stats["state"].items()) {
          if (v.is_object() && v.contains("generation_id") && quorvel::json::truthy(v["generation_id"])) {
            gen = v["generation_id"].is_string() ? v["generation_id"].get<std::string>() : v["generation_id"].dump();
            break;
          }
        }
        job.raw_messages.emplace_back(report, msg);
        job.raw_durations[report] = duration;
        job.raw_generation_ids[report] = gen;
        // Still pending: the report becomes a success only when publish_task_caches has validated
        // its summary.
        quorvel_client_report(run_id, task, base, client_name, "fiscal", "pending",
                              msg + " Resumo local aguardando validacao.", duration, "awaiting_summary");
      } else {
        if (is_integral_report(report)) {
          wait_for_integral_day(run, run_id, task, base, client_name, report);
          // Checked again because the wait may have lasted past the end of the window.
          ensure_execution_window(run.opt.execution_window, run.clock);
        }
        load.report = report;
        auto lim = report_limits().find(report);
        // cad_acomp takes the limit from the options even if the table lists it, and so does a
        // report the table does not list; the others use the table.
        load.limit = report == "cad_acomp" || lim == report_limits().end() ? run.opt.limit_cad : lim->second;
        load.full_load_pipeline = full;
        // Empty for a partial load.
        load.profile_generation_id = generation;
        const json stats = run_incremental(load, run.clock);
        const std::string msg = processed_message(report_label(report), stats);
        const double duration = stats.value("elapsed", 0.0);
        job.raw_messages.emplace_back(report, msg);
        job.raw_durations[report] = duration;
        // A report with a dashboard cache waits for its summary; one without has nothing more to
        // come and ends here.
        if (dashboard_cache_reports().count(report)) {
          quorvel_client_report(run_id, task, base, client_name, report, "pending",
                                msg + " Resumo local aguardando geracao.", duration, "awaiting_summary");
        } else {
          quorvel_client_report(run_id, task, base, client_name, report, "success", msg, duration, "raw");
        }
      }
    }
  } catch (const std::exception& e) {
    const std::string err = e.what();
    driven.end_cut(err);
    // Kept under the task for its final record. The client's entry in run.errors is added by
    // client_loop, which receives the exception.
    run.task_errors[task].push_back(base + "/" + current + ": " + err);
    quorvel_client_report(run_id, task, base, client_name, current, "error", err, std::nullopt, "raw");
    // Reports already loaded were waiting for a summary that will not be built now, so their rows
    // are closed as skipped.
    for (const auto& [r, m] : job.raw_messages)
      if (dashboard_cache_reports().count(r))
        quorvel_client_report(run_id, task, base, client_name, r, "skipped",
                              "Resumo preservado devido a falha posterior na carga.", std::nullopt, "summary");
    if (task == "orvalis360")
      quorvel_client_report(run_id, task, base, client_name, "geral", "skipped",
                            "Dashboard geral preservado devido a carga incompleta.", std::nullopt, "queued");
    quorvel_client_finish(run_id, task, base, client_name, "error", err);
    mark_attempt(run, base, "error", err);
    // The request to give the generation up goes to the same service, so it is not tried when that
    // service is the one that is gone.
    if (full && !dynamic_cast<const ServiceUnavailable*>(&e)) abandon_full_load(run, base, population, generation);
    // Thrown on so that client_loop leaves out the client's remaining tasks.
    throw;
  }
  if (task == "orvalis360") {
    if (full) {
      quorvel_client_report(run_id, task, base, client_name, "geral", "pending",
                            "Dashboard geral aguardando os resumos locais.", std::nullopt, "queued");
    } else {
      quorvel_client_report(run_id, task, base, client_name, "geral", "skipped",
                            "Dashboard geral preservado: carga parcial de indicadores.", std::nullopt, "");
    }
  }
  // Reached only when every report of the task has loaded; a raw failure has already left by the
  // throw above.
  const std::string err = publish_task_caches(run, job);
  if (!err.empty()) {
    client_failed = true;
    run.task_errors[task].push_back(base + ": " + err);
    // This path does not throw, so the client's error has to be added here.
    run.errors.emplace_back(base, err);
    mark_attempt(run, base, "error", err);
    // A full load whose summaries failed is not complete either, so its generation is given up as
    // well.
    if (full) abandon_full_load(run, base, population, generation);
  }
}

// Ends the loop for the clients not yet reached. index counts from 0 and is the first of them:
// with 10 clients and index 7, three remain. Each one gets a record per task, so the run shows
// what was left over.
void window_closed(Run& run, const std::vector<json>& clients, size_t index) {
  const size_t remaining = clients.size() - index;
  run.run_status = "partial";
  run.run_message = "Janela de execucao encerrada (" + execution_window_label(run.opt.execution_window) + "); " +
                    std::to_string(remaining) + " cliente(s) ficaram para a proxima janela.";
  for (size_t i = index; i < clients.size(); ++i) {
    const std::string base = base_form(text_of(clients[i], "base"));
    const std::string name = text_of(clients[i], "nome");
    // The same test as in client_loop, so bases that would have been passed over there get no
    // records here either.
    if (!pec::active_esus_bases({base}).count(base)) continue;
    for (const auto& [task, reports] : run.task_reports) {
      mark_reports(run.run_id(task), task, base, name, reports, "skipped", run.run_message);
      quorvel_client_finish(run.run_id(task), task, base, name, "ignored", run.run_message);
    }
    mark_attempt(run, base, "skipped", run.run_message);
  }
  say(run.run_message);
}

void client_loop(Run& run, const std::vector<json>& clients) {
  const size_t n = clients.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t index = i + 1;
    const std::string base = base_form(text_of(clients[i], "base"));
    const long long population = population_of(clients[i]);
    const std::string name = text_of(clients[i], "nome");
    // The list was filtered when it was built, but hours may have gone by since. A base that is no
    // longer active at its turn is passed over without a record or an attempt.
    if (!pec::active_esus_bases({base}).count(base)) continue;
    // Comes before the attempt is marked, so a client whose turn falls after the window is not
    // recorded as started.
    if (!is_within_execution_window(run.opt.execution_window, run.clock)) {
      window_closed(run, clients, i);
      return;
    }
    mark_attempt(run, base, "started", name);
    ++run.eligible_clients_started;
    // Also false when the check itself failed, so a client whose database cannot be read is
    // ignored rather than loaded.
    if (!client_has_active_esus(base)) {
      const std::string msg = "e-SUS APS inativo ou indisponivel.";
      for (const auto& [task, reports] : run.task_reports) {
        mark_reports(run.run_id(task), task, base, name, reports, "ignored", msg);
        quorvel_client_finish(run.run_id(task), task, base, name, "ignored", msg);
      }
      mark_attempt(run, base, "ignored", msg);
      say("[" + std::to_string(index) + "/" + std::to_string(n) + "] " + name + " (" + base + ") ignorado: e-SUS APS inativo.");
      continue;
    }
    say("[" + std::to_string(index) + "/" + std::to_string(n) + "] Cliente: " + name + " (" + base + ")");
    bool client_failed = false;
    try {
      // Tasks run in order. A raw failure throws and drops the tasks after it, while a summary
      // failure only sets client_failed and lets them run; in that case the success below is not
      // written over the recorded error.
      for (const auto& [task, reports] : run.task_reports) run_task(run, task, reports, base, population, name, client_failed);
      if (!client_failed)
        mark_attempt(run, base, "success", "Quadrimestre " + run.quad + " processado e resumos locais publicados.");
    } catch (const ServiceUnavailable& e) {
      run.errors.emplace_back(base, e.what());
      say(std::string("ERRO ") + base + ": " + e.what());
      throw;  // the service is gone: no further client is reached
    } catch (const std::exception& e) {
      run.errors.emplace_back(base, e.what());
      say(std::string("ERRO ") + base + ": " + e.what());
      // Without stop_on_error the next client follows. With it the exception reaches
      // scheduler_main and the run counts as aborted.
      if (run.opt.stop_on_error) throw;
    }
    // No pause follows the last client, and ignored clients do not reach this line.
    if (index < n && run.opt.client_sleep > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(run.opt.client_sleep));
  }
}

void close_run(Run& run) {
  // A stop that arrives while the ends are being written still closes the
  // runs (one that has ended keeps its end): they are forgotten only after.
  if (run.db_ready) {
    for (const auto& [task, id] : run.run_ids) {
      std::string status, message;
      auto errs = run.task_errors.find(task);
      // The state of the whole run is tested before the task's own errors: an abort, a closed
      // window or a skip ends every task alike with the run's message.
      if (run.aborted) {
        status = "error";
        message = run.run_message;
      } else if (run.run_status == "partial") {
        status = "partial";
        message = run.run_message;
      } else if (run.run_status == "skipped") {
        status = "skipped";
        message = run.run_message;
      } else if (run.run_status == "error" || (errs != run.task_errors.end() && !errs->second.empty())) {
        status = "error";
        message = "Finalizada com " + std::to_string(errs == run.task_errors.end() ? 0 : errs->second.size()) +
                  " erro(s).";
      } else {
        status = "success";
        message = run.run_message;
      }
      if (run.aborted) {
        // An abort can leave clients and reports of the run open, so they are closed with the same
        // message before the execution itself is ended. A task without an id is passed as 0.
        quorvel_close_open_runs({id.value_or(0)}, "error", message);
      }
      quorvel_finish_execution(id, status, message, !run.opt.daily_start_time.empty());
    }
  }
  {
    // Both are cleared under one hold of the lock, so close_interrupted_run sees either the whole
    // run or nothing of it.
    std::lock_guard<std::mutex> guard(interruptible().lock);
    interruptible().run_ids.clear();
    interruptible().scheduler_started = false;
  }
  if (run.scheduler_started) {
    try {
      if (run.aborted) {
        // An aborted run also leaves its window key in the state as resume_window_key; a run that
        // reached its end goes through the normal finish.
        write_interruption(run.opt.state_file, run.run_status, run.run_message, run.occurrence.key, run.clock);
      } else {
        mark_scheduler_finish(run.opt.state_file, run.run_status, run.run_message, run.clock);
      }
    } catch (const std::exception& e) {
      // Only told, because scheduler_main still has to settle the remaining ends and release the
      // locks.
      say(std::string("Nao foi possivel atualizar o estado do agendador: ") + e.what());
    }
  }
}

// Gives the exit status: 0 for a finished, skipped or partial run and 1 when a client had an
// error. Whatever stops the run as a whole is thrown. The checks go from the window to the start
// interval to the clients, and nothing is recorded until a client is left to load.
int run_body(Run& run) {
  const auto& o = run.opt;
  // Settled once, so a run that passes the turn of a quadrimestre keeps loading the one it began
  // with.
  run.quad = o.quad == "auto" ? settings::current_quad() : o.quad;
  if (!is_within_execution_window(o.execution_window, run.clock)) {
    run.run_status = "skipped";
    run.run_message = "Execucao fora da janela permitida (" + execution_window_label(o.execution_window) + ").";
    say(run.run_message);
    // db_ready and scheduler_started are still false here, so close_run writes neither records nor
    // state.
    return 0;
  }
  // Fixed once, so all attempts of this run are filed under one occurrence even when it runs past
  // midnight.
  run.occurrence = fix_window_occurrence(o.execution_window, run.clock);
  const StartDecision due = should_start_scheduler(o.state_file, o.min_start_interval_hours, o.force,
                                                   o.daily_start_time, run.clock, o.execution_window);
  if (!due.allowed) {
    const std::string hint = format_utc_local_hint(due.next, run.clock);
    say(std::string("Execucao ignorada: proxima liberacao diaria ainda nao venceu") +
        (hint.empty() ? "." : " (proxima liberacao: " + hint + ")."));
    return 0;
  }
  run.db_ready = true;
  for (const auto& r : parse_reports(o.reports)) {
    const std::string task = quorvel_task_for_report(r);
    // Groups the reports by task in order of first appearance: if A and C belong to one task and B
    // to another, the list A, B, C becomes the first task with A and C, then the second with B.
    auto it = std::find_if(run.task_reports.begin(), run.task_reports.end(), [&](const auto& p) { return p.first == task; });
    if (it == run.task_reports.end()) {
      run.task_reports.push_back({task, {r}});
    } else {
      it->second.push_back(r);
    }
  }
  std::vector<json> clients = list_clients(o.bases);
  if (clients.empty()) {
    run.run_status = "skipped";
    run.run_message = "Nenhum cliente elegivel para carga automatica encontrado.";
    say(run.run_message);
    return 0;
  }
  // A limit of 0 or less means no limit. The cut comes before attempted clients are taken out: a
  // limit of 5 with 2 of those already attempted leaves 3 to load.
  if (o.max_clients > 0 && static_cast<long long>(clients.size()) > o.max_clients) clients.resize(o.max_clients);
  std::vector<json> chosen;
  int skipped = 0;
  for (const auto& c : clients) {
    const std::string base = base_form(text_of(c, "base"));
    if (base == "_") continue;
    // Lets a later start within the same occurrence go on with the clients that have had no
    // attempt yet.
    if (was_client_attempted(o.state_file, base, run.occurrence)) {
      ++skipped;
      continue;
    }
    chosen.push_back(c);
  }
  if (chosen.empty()) {
    run.run_status = "skipped";
    run.run_message = "Todos os clientes ja tiveram tentativa nesta janela (" +
                      execution_window_label(o.execution_window) + ").";
    say(run.run_message);
    return 0;
  }
  if (skipped) say(std::to_string(skipped) + " cliente(s) ja tiveram tentativa nesta janela e foram pulados.");
  // The start is marked only when there is a client to load, so an empty run does not use up the
  // start interval. The returned time of the next start goes into each run record.
  const auto next = mark_scheduler_start(o.state_file, o.min_start_interval_hours, o.daily_start_time, run.clock);
  run.scheduler_started = true;
  {
    // Filled before the first record is opened, so a stop that arrives in between still finds the
    // state file to close.
    std::lock_guard<std::mutex> guard(interruptible().lock);
    interruptible().state_file = o.state_file;
    interruptible().scheduler_started = true;
    interruptible().window_key = run.occurrence.key;
    interruptible().clock = run.clock;
  }
  for (const auto& [task, reports] : run.task_reports) {
    auto id = quorvel_start_execution(task, o.min_start_interval_hours, next, true, run.quad);
    run.run_ids.emplace_back(task, id);
    std::lock_guard<std::mutex> guard(interruptible().lock);
    // Each id is shared as soon as its run exists, so a stop during this loop also closes the runs
    // opened so far.
    if (id) interruptible().run_ids.push_back(*id);
  }
  for (const auto& [task, reports] : run.task_reports) run.task_errors[task];
  say("Iniciando atualizacao de " + std::to_string(chosen.size()) + " cliente(s) | quad=" + run.quad);
  client_loop(run, chosen);
  // Tested before the other endings: a run that met both a client error and the end of its window
  // ends as an error, not as partial.
  if (!run.errors.empty()) {
    run.run_status = "error";
    run.run_message = "Atualizacao finalizada com erro(s).";
    say("Atualizacao finalizada com erro(s):");
    for (const auto& [b, m] : run.errors) say("- " + b + ": " + m);
    return 1;
  }
  // Only a status still at success is changed, so a window that closed before the first client
  // stays partial.
  if (run.eligible_clients_started == 0 && run.run_status == "success") {
    run.run_status = "skipped";
    run.run_message = "Nenhum cliente elegivel foi processado.";
  }
  say(run.run_message);
  return 0;
}

// One line per option, as the program's help lists them; options without a
// help text of their own show only their name and value.
std::string option_help() {
  static const std::pair<const char*, const char*> kOptions[] = {
      {"-h, --help", "mostra esta ajuda e sai"},
      {"--api-url URL", ""},
      {"--quad QUAD", "Ex.: Q2.2026 ou auto"},
      {"--base BASE", "Base especifica. Pode repetir."},
      {"--reports LISTA", "all ou lista: cad_acomp,c1_mais_acesso,...,c7_prevencao_cancer,fiscal"},
      {"--limit-cad N", ""},
      {"--limit-fiscal N", ""},
      {"--timeout N", ""},
      {"--sleep S", "Pausa entre lotes do mesmo cliente."},
      {"--client-sleep S", "Pausa entre clientes."},
      {"--max-clients N", "Limita a quantidade de clientes nesta execucao."},
      {"--stop-on-error", "Para no primeiro cliente com erro."},
      {"--lock-file ARQ", ""},
      {"--lock-wait S", ""},
      {"--state-file ARQ", ""},
      {"--min-start-interval-hours H", ""},
      {"--execution-window JANELA", "Janela local para iniciar/continuar a carga, ex.: 00:00-06:00."},
      {"--daily-start-time HH:MM", "Horario local fixo da proxima execucao diaria, ex.: 00:01."},
      {"--force", "Ignora o intervalo minimo ou a ancora diaria entre inicios."},
  };
  std::string text = "opcoes:\n";
  for (const auto& [name, help] : kOptions) {
    std::string line = std::string("  ") + name;
    if (*help) {
      // Help texts start at column 32. "  --execution-window JANELA" has 27 characters and gets 5
      // blanks; a name that fills the column or more puts its help on the next line, indented as
      // far.
      if (line.size() < 32) line.resize(32, ' ');
      else line += "\n" + std::string(32, ' ');
      line += help;
    }
    text += line + "\n";
  }
  return text;
}

std::string usage() {
  return "uso: quorvel-orvalis-scheduler [--api-url URL] [--quad QUAD] [--base BASE] [--reports LISTA] "
         "[--limit-cad N] [--limit-fiscal N] [--timeout N] [--sleep S] [--client-sleep S] [--max-clients N] "
         "[--stop-on-error] [--lock-file ARQ] [--lock-wait S] [--state-file ARQ] [--min-start-interval-hours H] "
         "[--execution-window JANELA] [--daily-start-time HH:MM] [--force]\n";
}

}  // namespace

// Reads the arguments from left to right; a repeated option keeps its last value, except for
// --base, which collects them. options is filled only on success: help leaves with status 0 and an
// error with status 2, each with its text ready to print.
ParsedOptions parse_scheduler_options(const std::vector<std::string>& args) {
  ParsedOptions out;
  SchedulerOptions o;
  auto fail = [&](const std::string& why) {
    out.options.reset();
    out.status = 2;
    out.err = usage() + "quorvel-orvalis-scheduler: erro: " + why + "\n";
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first '=' only, so "--base=a=b" gives the value "a=b". Arguments that do not
    // begin with two hyphens are not split.
    if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "-h" || name == "--help") {
      out.status = 0;
      out.out = usage() + "\nAtualizador automatico Orvalis 360\n\n" + option_help();
      return out;
    }
    if (name == "--stop-on-error" || name == "--force") {
      // A switch written as "--force=1" is refused instead of having its value dropped.
      if (inline_value) return fail("o argumento " + name + " nao aceita valor");
      (name == "--force" ? o.force : o.stop_on_error) = true;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      if (i + 1 >= args.size()) return fail("o argumento " + name + " exige um valor");
      // The next argument is the value whatever it looks like, so "--lock-wait -1" means the same
      // as "--lock-wait=-1". The index moves past it.
      value = args[++i];
    }
    auto integer = [&](long long& target) {
      try {
        size_t used = 0;
        target = std::stoll(value, &used);
        // The whole text has to be used: "10x" is refused although stoll reads 10 from it. Empty,
        // wordy and overflowing values throw and end as false.
        return used == value.size();
      } catch (...) {
        return false;
      }
    };
    auto real = [&](double& target) {
      try {
        size_t used = 0;
        target = std::stod(value, &used);
        return used == value.size();
      } catch (...) {
        return false;
      }
    };
    bool ok = true;
    if (name == "--api-url") o.api_url = value;
    else if (name == "--quad") o.quad = value;
    else if (name == "--base") o.bases.push_back(value);
    else if (name == "--reports") o.reports = value;
    else if (name == "--limit-cad") ok = integer(o.limit_cad);
    else if (name == "--limit-fiscal") ok = integer(o.limit_fiscal);
    else if (name == "--timeout") ok = integer(o.timeout);
    else if (name == "--sleep") ok = real(o.sleep);
    else if (name == "--client-sleep") ok = real(o.client_sleep);
    else if (name == "--max-clients") ok = integer(o.max_clients);
    else if (name == "--lock-file") o.lock_file = value;
    else if (name == "--lock-wait") ok = real(o.lock_wait);
    else if (name == "--state-file") o.state_file = value;
    else if (name == "--min-start-interval-hours") ok = real(o.min_start_interval_hours);
    else if (name == "--execution-window") o.execution_window = value;
    else if (name == "--daily-start-time") o.daily_start_time = value;
    else return fail("argumento desconhecido: " + name);
    if (!ok) return fail("valor invalido para " + name + ": " + value);
  }
  // The defaults are filled in last, so an option given with an empty value gets the default too.
  if (o.lock_file.empty()) o.lock_file = default_lock_path("orvalis_scheduler");
  if (o.state_file.empty()) o.state_file = default_state_path("orvalis_scheduler");
  out.options = o;
  return out;
}

// Gives the active clients by name, limited to only_bases when that names any. The SQL does the
// first selection, and the question about active e-SUS bases narrows it further.
std::vector<json> list_clients(const std::vector<std::string>& only_bases) {
  db::require_current_schema();
  json restriction = json::array();
  for (const auto& b : only_bases) {
    std::string s = sanitize_base(b);
    if (s.empty()) continue;
    const size_t a = s.find_first_not_of('_');
    if (a == std::string::npos) continue;
    // Leading underscores are dropped before the comparison with the base column, so "_abc" and
    // "abc" ask for the same client.
    restriction.push_back(s.substr(a));
  }
  auto conn = db::connect();
  std::string sql =
      "SELECT * FROM public.cd_clientes WHERE ativo IS TRUE AND COALESCE(btrim(alias), '') <> 'admin' "
      "AND COALESCE(btrim(base), '') <> 'admin' AND COALESCE(id_cliente, 0) <> 1";
  db::Params params;
  if (!restriction.empty()) {
    sql += " AND base IN (SELECT jsonb_array_elements_text($1::jsonb))";
    // All bases travel as one JSON parameter, so the statement stays the same however many there
    // are and no value enters the SQL text.
    params.push_back(db::Param::from_json(restriction));
  }
  sql += " ORDER BY nome ASC";
  auto result = conn->exec(sql, params);
  // Nothing was written; this ends the transaction before the next question is asked.
  conn->rollback();
  std::vector<std::string> bases;
  for (const auto& row : result.rows) bases.push_back(text_of(row, "base"));
  // Asked once for all bases; the filter below keeps the order by name.
  const auto active = pec::active_esus_bases(bases);
  std::vector<json> out;
  for (const auto& row : result.rows)
    if (active.count(base_form(text_of(row, "base")))) out.push_back(row);
  return out;
}

bool client_has_active_esus(const std::string& base) {
  try {
    auto conn = db::connect();
    // A table name cannot be a bound parameter, so the client's table is put into the text through
    // db::client_table.
    auto r = conn->exec("SELECT EXISTS (SELECT 1 FROM public." + db::client_table("rl_integrador", base_form(base)) +
                        " WHERE descricao = 'e-SUS APS' AND active IS TRUE) AS ativo");
    conn->rollback();
    return !r.rows.empty() && r.rows[0]["ativo"].is_boolean() && r.rows[0]["ativo"].get<bool>();
  } catch (const std::exception& e) {
    // An outage is left out of this message; the answer is false either way.
    if (!db::put_off_by_outage(e)) say(base + " ignorado: nao foi possivel verificar e-SUS ativo (" + e.what() + ").");
    return false;
  }
}

// Gives now when the generation can end today, else the next midnight plus 5 s. At 22:00 an
// expected 3 h would end at 01:00, so the start becomes 00:00:05; an expected 1 h ends at 23:00
// and starts at once.
Instant integral_generation_start(Instant now, const std::string& zone, const std::string& quad_end,
                                  double expected_seconds) {
  const LocalTime local = to_local(now, zone);
  char today[16];
  // Zero-padded year, month and day, so comparing the strings compares the dates.
  std::snprintf(today, sizeof today, "%04d-%02d-%02d", local.year, local.month, local.day);
  // From the quadrimestre's last day on, every day judges it at that last day.
  if (std::string(today) >= quad_end) return now;
  int y = local.year, m = local.month, d = local.day;
  add_days(y, m, d, 1);
  // Midnight is worked out as a wall-clock time of the zone, so a day of 23 or 25 hours comes out
  // right where adding 24 hours would not.
  const Instant midnight = from_local(y, m, d, 0, 0, 0, zone);
  const auto expected = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double>(std::max(0.0, expected_seconds)));
  // An end exactly at midnight already belongs to the next day and waits. A negative expectation
  // was raised to 0 above.
  if (now + expected < midnight) return now;
  // A few seconds past midnight, so the service's clock has turned the day too.
  return midnight + std::chrono::seconds(5);
}

// Leaves with the parser's status for help or bad options, CARGA_BUSY_EXIT_CODE when a lock is
// held, 1 for a bad report list, an abort or client errors, and 0 otherwise. The order is fixed:
// locks, run, ends of the run, release.
int scheduler_main(const std::vector<std::string>& args, const Clock& clock) {
  ParsedOptions parsed = parse_scheduler_options(args);
  if (!parsed.options) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(stdout);
    return parsed.status;
  }
  Run run;
  run.opt = *parsed.options;
  run.clock = clock;
  try {
    // Only a check, so a bad list is told before any lock is taken; run_body parses it again for
    // use.
    parse_reports(run.opt.reports);
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
  // Declared outside the try block so that the lock lasts for the whole run. The runner's own lock
  // comes first and keeps out a second copy of it; the global one keeps out other loads.
  LockHandle own;
  try {
    own = acquire_single_instance_lock(run.opt.lock_file, run.opt.lock_wait);
  } catch (const SchedulerAlreadyRunning& e) {
    say(std::string(e.what()) + ". Nova checagem sera feita na proxima janela do agendador.");
    return CARGA_BUSY_EXIT_CODE;
  }
  LockHandle global;
  try {
    // The wait applies to each lock in turn, so a lock wait of 60 s can take up to 120 s in all.
    global = acquire_carga_execution_lock(config::paths().base_dir, run.opt.lock_wait);
  } catch (const SchedulerAlreadyRunning& e) {
    // Released at once, so this runner does not block its own next start while another load is
    // busy.
    own.close();
    say(std::string(e.what()) + ". Outra carga esta em execucao; nenhuma tentativa foi registrada.");
    return CARGA_BUSY_EXIT_CODE;
  }
  int status = 0;
  try {
    status = run_body(run);
  } catch (const std::exception& e) {
    // Makes close_run end every task with the message set here, whatever each had reached.
    run.aborted = true;
    run.run_status = "error";
    // a stopped service is told in the stop's words alone, as its own stop tells it
    const bool stopped = dynamic_cast<const ServiceUnavailable*>(&e) != nullptr;
    run.run_message = stopped ? std::string(e.what()) : std::string(ABORTED_RUN_PREFIX) + e.what();
    say(run.run_message);
    status = 1;
  }
  // Runs while both locks are still held, so another load cannot start until the ends and the
  // state file are written.
  close_run(run);
  // The ends the own database did not take are written before the process leaves.
  settle_unrecorded_ends_within(indicators::end_wait());
  stop_retrying_unrecorded_ends();
  // Released in the reverse of the order in which they were taken.
  global.close();
  own.close();
  return status;
}

namespace {

// The runner is stopped by its worker's stop, which the load service's stop
// makes: the runs end with all they held, every row told as the stop.
void close_interrupted_run() {
  Interruptible& s = interruptible();
  // Held until the end, so run_body cannot add a run and close_run cannot empty the list while it
  // is being closed.
  std::lock_guard<std::mutex> guard(s.lock);
  const std::string stopped = service_stopped_message();
  say(stopped);
  // With no run open the list is empty, as it is before the first start and after close_run.
  quorvel_close_open_runs(s.run_ids, "error", stopped, SERVICE_STOPPED_CAUSE);
  if (s.scheduler_started) {
    try {
      write_interruption(s.state_file, "error", stopped, s.window_key, s.clock);
    } catch (const std::exception& e) {
      // A state file that cannot be written does not undo the closing of the runs above.
      say(std::string("Nao foi possivel atualizar o estado do agendador: ") + e.what());
    }
  }
}

}  // namespace

int orvalis_scheduler_program(int argc, char** argv) {
  // Set up before the options are read, so a stop is handled from the first moment; until a run
  // opens the callback finds nothing to close.
  take_runner_stop_signals(close_interrupted_run);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return leave_unless_stopping(scheduler_main(args));
}

}  // namespace quorvel::loads
