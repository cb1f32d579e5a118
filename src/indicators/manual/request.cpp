/*
 * Takes the request for a manual generation from raw input to a queued job. The handler reads the
 * choice of reports, the quadrimestre and the paging first, then looks up the client and its e-SUS
 * configuration, and only then, under one lock, checks for competing loads and records the run.
 * The job is posted after the pending rows are written, and the answer goes back without waiting
 * for its result, which belongs to the run's records. Helpers refuse bad input by throwing
 * std::invalid_argument, which the handler turns into a 400.
 */
#include "indicators/manual/request.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <regex>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/connection.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/manual/hooks.hpp"
#include "indicators/manual/worker.hpp"
#include "platform/json.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// The cast matters: tolower is undefined for negative values, which the bytes of accented UTF-8
// letters can be where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The text form of a request value, a false value giving "", trimmed.
std::string field_text(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !json::truthy(*it)) return "";
  return common::strip(it->is_boolean() ? (it->get<bool>() ? "true" : "false") : common::to_text(*it));
}

bool one_of(const std::string& v, std::initializer_list<const char*> values) {
  for (const char* x : values)
    if (v == x) return true;
  return false;
}

// An absent field means yes. A text means yes only when it is on the list, so "" and "nao" both
// mean no.
bool clear_previous_flag(const ordered_json& body) {
  auto it = body.find("clear_previous_quorvel_log");
  if (it == body.end()) return true;
  if (it->is_string())
    return one_of(lower(common::strip(it->get<std::string>())), {"1", "on", "sim", "t", "true", "y", "yes"});
  return json::truthy(*it);
}

// A whole number read from a decimal text: an optionally signed run of
// digits, blanks around it allowed, with a fraction of zeros only ("10.0");
// a run of digits beyond 64 bits as the largest number. None when the text is
// no whole number ("1.5", "1e2", ".5", "10.").
std::optional<long long> decimal_text(const std::string& raw) {
  const std::string text = common::strip(raw);
  std::size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  const std::size_t digits_from = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits_from) return std::nullopt;
  const std::string whole = text.substr(0, i);
  if (i < text.size() && text[i] == '.') {
    const std::size_t fraction_from = ++i;
    while (i < text.size() && text[i] == '0') ++i;
    // "10." is refused here for want of a zero after the dot; "10.5" gets no further than its 5
    // and is refused by the length test below.
    if (i == fraction_from) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // The text is known to be a whole number by now, so a none from whole_number is taken as too
  // large, and the sign picks the end: twenty nines give the largest long long. Callers then cap
  // it like any other large value.
  if (auto n = common::whole_number(ordered_json(whole))) return n;
  return whole[0] == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
}

// Largest magnitude a number of the request is read with before it is bounded.
constexpr double NUMBER_BOUND = 1e15;

http::Response refusal(const std::string& message, int status) {
  return json_answer({{"status", false}, {"message", message}}, status);
}

}  // namespace

// Has three outcomes: a positive number, none when the value is missing, blank, zero or negative
// (the caller's default then applies), and an exception carrying refusal_text when something was
// given that is no whole number.
std::optional<long long> manual_request_number(const ordered_json& body, const char* key, const char* refusal_text) {
  auto it = body.find(key);
  if (it == body.end() || !json::truthy(*it)) return std::nullopt;
  std::optional<long long> n;
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Clamped before the cast, as casting a double outside the 64-bit range is undefined. 20.0
    // gives 20 and 1e300 gives 1e15; 1.5 leaves n unset, as does NaN, which never equals itself,
    // and both are refused.
    if (std::trunc(d) == d) n = static_cast<long long>(std::clamp(d, -NUMBER_BOUND, NUMBER_BOUND));
  } else if (it->is_number_unsigned() && !common::whole_number(*it)) {
    // An unsigned value too large for long long is read as the largest number, so it meets the
    // caller's cap instead of a refusal.
    n = std::numeric_limits<long long>::max();
  } else if (it->is_number()) {
    n = common::whole_number(*it);
  } else if (it->is_string()) {
    if (common::strip(it->get<std::string>()).empty()) return std::nullopt;
    n = decimal_text(it->get<std::string>());
  }
  // true, non-empty arrays and non-empty objects match no branch above and are refused here too.
  if (!n) throw std::invalid_argument(refusal_text);
  if (*n <= 0) return std::nullopt;
  return n;
}

// A limit in the request applies to every chosen report; without one each report takes its own.
// Both are capped at MANUAL_LIMIT_MAX, but a small limit is not raised. The timeout is held
// between its two bounds even when it is the default.
ManualPaging manual_paging(const ordered_json& input, const std::vector<std::string>& reports,
                           long long default_timeout) {
  ManualPaging paging;
  const auto limit = manual_request_number(input, "limit", MANUAL_LIMIT_INVALIDO);
  for (const auto& r : reports) paging.limits[r] = std::min(MANUAL_LIMIT_MAX, limit.value_or(manual_report_limit(r)));
  const auto timeout = manual_request_number(input, "timeout", MANUAL_TIMEOUT_INVALIDO);
  paging.timeout = std::clamp(timeout.value_or(default_timeout), MANUAL_TIMEOUT_MIN, MANUAL_TIMEOUT_MAX);
  return paging;
}

// Expands one choice into the reports to load, the chosen key first and its companions after it.
// The handler relies on that order when it answers with reports.front(), and on "fiscal" coming
// back alone when it names the task.
std::vector<std::string> manual_report_selection(const ordered_json& report) {
  const std::string choice =
      lower(json::truthy(report) ? common::strip(report.is_boolean() ? "true" : common::to_text(report)) : "");
  if (in_set(MANUAL_ALL_REPORT_ALIASES(), choice)) return MANUAL_ORVALIS_REPORTS();
  if (one_of(choice, {"fiscal", "tarnel_360", "resumo_fiscal"})) return {"fiscal"};
  // The first match wins, so the two groups written out here take precedence over whatever the
  // tables below hold for the same key.
  if (choice == "c2_cuidado_infantil")
    return {"c2_cuidado_infantil", "c2_acompanhamento_integral", "r2_cuidado_infantil", "r2_acompanhamento_integral"};
  if (choice == "c3_gestacao_puerperio")
    return {"c3_gestacao_puerperio", "c3_acompanhamento_integral", "r3_gestacao_puerperio",
            "r3_acompanhamento_integral"};
  for (const auto& [key, integral] : SPECIAL_INTEGRAL_BY_REPORT())
    if (choice == key) return {key, integral};
  for (const auto& [key, rs] : R_DEPOIS_DO_C())
    if (choice == key) {
      std::vector<std::string> out{key};
      out.insert(out.end(), rs.begin(), rs.end());
      return out;
    }
  const auto& all = MANUAL_ORVALIS_REPORTS();
  if (!choice.empty() && std::find(all.begin(), all.end(), choice) != all.end()) return {choice};
  throw InvalidManualChoice();
}

// A key that is not among the Orvalis reports falls to the other panel, unknown keys included.
std::string painel_por_report(const std::string& report) {
  const auto& keys = ORVALIS_360_REPORTS();
  return std::find(keys.begin(), keys.end(), report) != keys.end() ? std::string(PAINEL_ORVALIS)
                                                                   : std::string(PAINEL_TARNEL);
}

// Starts from values made from the name alone and overwrites them when a client row is found.
// Without the table or a matching row, the early returns leave the lambda only, and the local
// values are what the caller gets.
ManualClientInfo manual_generation_client_info(const ordered_json& base) {
  std::string bare = safe_base_name(base);
  // Leading underscores are dropped and exactly one is put back, so "__abc" and "abc" both end as
  // base "_abc" with key "abc". A name of underscores alone becomes empty and is refused.
  bare.erase(0, std::min(bare.find_first_not_of('_'), bare.size()));
  if (bare.empty()) throw std::invalid_argument("Base invalida");
  ManualClientInfo info;
  info.base = "_" + bare;
  info.base_key = bare;
  info.nome = "Cliente local (_" + bare + ")";
  db::cursor(false, [&](db::Cursor& cur) {
    cur.execute("SELECT to_regclass('public.cd_clientes') IS NOT NULL AS ok");
    auto exists = cur.fetchone();
    if (!exists || !(*exists)["ok"].get<bool>()) return;
    db::require_current_schema();
    // The table may hold the name with or without its underscore. Both are matched, and the
    // ordering makes the row without it win when both exist.
    cur.execute("SELECT * FROM public.cd_clientes WHERE base = $1 OR base = $2 "
                "ORDER BY CASE WHEN base = $1 THEN 0 ELSE 1 END LIMIT 1",
                {bare, "_" + bare});
    auto row = cur.fetchone();
    if (!row) return;
    const db::Row& r = *row;
    // From here the stored name replaces the requested one, brought to the same form with one
    // leading underscore.
    std::string key = common::to_text(r.value("base", ordered_json("")));
    key.erase(0, std::min(key.find_first_not_of('_'), key.size()));
    info.base = "_" + key;
    info.base_key = key;
    const std::string nome = common::to_text(r.value("nome", ordered_json("")));
    info.nome = nome.empty() ? "_" + bare : nome;
    info.populacao = common::whole_number(r.value("populacao_ibge", ordered_json(0))).value_or(0);
    // Only digits are kept, so "12-345" becomes "12345". A code without digits ends empty, which
    // the handler refuses as not configured.
    std::string digits;
    for (char c : common::to_text(r.value("co_ibge", ordered_json(""))))
      if (c >= '0' && c <= '9') digits.push_back(c);
    info.co_ibge = digits;
    info.ativo = json::truthy(r.value("ativo", ordered_json(false)));
  });
  return info;
}

// Looks for a running run of this task and quadrimestre that has a row for this client. The base
// must be spelled as manual_client_start recorded it; the handler passes client.base to both.
// Without the client table there can be no such run, and the answer is false.
bool manual_generation_running(const std::string& task, const std::string& base, const std::string& quad) {
  bool running = false;
  db::cursor(false, [&](db::Cursor& cur) {
    cur.execute("SELECT to_regclass('public.carga_quorvel_clientes') IS NOT NULL AS ok");
    auto exists = cur.fetchone();
    if (!exists || !(*exists)["ok"].get<bool>()) return;
    // a run whose process has ended runs no more, whatever its close left unwritten
    // (runs that record no process key cannot be told so)
    const std::string live = settings::runs_judged_by_process(cur) ? " AND NOT " + settings::ended_run_sql("e") : "";
    cur.execute(
        "SELECT 1 FROM public.carga_quorvel_execucoes e JOIN public.carga_quorvel_clientes c "
        "ON c.id_execucao = e.id_execucao WHERE e.tarefa = $1 AND e.periodo = $2 AND e.status = 'running' "
        "AND c.base = $3" + live + " LIMIT 1",
        {task, quad, base});
    running = cur.fetchone().has_value();
  });
  return running;
}

namespace {

// Whether the first page of the report's load refuses a report another live
// load holds: the paged loads do; the production panel's generation, the
// integral follow-up and the per-person special loads take the report over.
bool refused_while_held(const std::string& report) {
  return report != "fiscal" && !in_set(INTEGRAL_CARE_REPORTS(), report) && report != R1_REPORT() &&
         !in_set(POR_PESSOA_REPORTS(), report);
}

}  // namespace

// Unlike manual_generation_running, this asks the report controls and not the run records, and
// takes no quadrimestre. The first held report settles it; reports that take over a held load are
// skipped, so a selection of those alone gives false.
bool manual_report_load_under_way(const std::string& base, const std::vector<std::string>& reports) {
  bool held = false;
  db::cursor(false, [&](db::Cursor& cur) {
    cur.execute("SELECT to_regclass('public.orvalis_360_controle') IS NOT NULL AS ok");
    auto exists = cur.fetchone();
    if (!exists || !(*exists)["ok"].get<bool>()) return;
    // the engine's name of the client, as its pages write the controls
    const std::string stored = db::safe_base_suffix(base);
    for (const auto& r : reports) {
      if (!refused_while_held(r)) continue;
      const ReportControl control = report_control(r);
      if (load_under_way(cur, stored, control.painel, control.report)) {
        held = true;
        return;
      }
    }
  });
  return held;
}

http::Response handle_manual_indicator_generation(const ordered_json& input, const PanelReading& panel) {
  try {
    const ordered_json report_value = input.contains("report") ? input["report"] : ordered_json("");
    const std::vector<std::string> reports = manual_report_selection(report_value);
    const bool force_full_quad =
        one_of(lower(field_text(input, "force_full_quad")), {"1", "on", "sim", "t", "true", "yes"});
    // Upper-cased before the test, so "q1.2024" is accepted and goes on as "Q1.2024". The later
    // comparison with e.periodo needs this single spelling.
    const std::string quad = upper(field_text(input, "quad"));
    static const std::regex quad_pattern("^Q[1-3]\\.[0-9]{4}$");
    if (!std::regex_match(quad, quad_pattern)) return refusal("Quadrimestre invalido.", 400);
    // Without engine settings the default timeout is 1800 seconds, still subject to the bounds in
    // manual_paging.
    const auto settings = engine_settings();
    const ManualPaging paging =
        manual_paging(input, reports, settings ? settings->carga_manual_default_timeout : 1800);
    const ManualClientInfo client =
        manual_generation_client_info(input.contains("base") ? input["base"] : ordered_json(""));
    if (!client.ativo) return refusal("Cliente inativo em cd_clientes.", 409);
    if (client.co_ibge.empty()) return refusal("IBGE do cliente nao configurado.", 409);
    // Asked with the base as the lookup settled it. A refusal up to this point leaves no run
    // behind, as nothing has been recorded yet.
    const ordered_json esus = get_esus_config(client.base);
    if (!json::truthy(esus.value("status", ordered_json(false)))) {
      const std::string m = common::to_text(esus.value("message", ordered_json("")));
      return refusal(m.empty() ? "e-SUS APS inativo ou indisponivel." : m, 409);
    }
    // The task is part of the running check, so a fiscal generation and an indicator generation of
    // the same client and quadrimestre do not block each other there.
    const std::string task = reports == std::vector<std::string>{"fiscal"} ? "tarnel_360" : "orvalis360";
    const bool clear_log = clear_previous_flag(input);
    const std::string clear_base = field_text(input, "clear_previous_quorvel_base");
    RunId run_id;
    {
      // The check and the run's record go together, so two requests at
      // once for one client and quadrimestre cannot both pass the check
      // (the intake runs in the one load service).
      static std::mutex intake;
      // Held to the end of this block, through the database checks as well; an early refusal
      // releases it on return. Queueing happens outside it.
      std::lock_guard lock(intake);
      // A run whose end the database did not take still reads "running":
      // its end is written before the check.
      manual_settle_unrecorded_ends();
      // A run that went silent (its load service killed mid-load) is closed
      // first: only a live one refuses the new one.
      manual_close_stale_runs();
      if (manual_generation_running(task, client.base, quad))
        return refusal("Ja existe uma geracao em andamento para este cliente e quadrimestre.", 409);
      // A report another live load holds (of any quadrimestre) would refuse
      // this load's first page a moment later: refused here in its words.
      if (manual_report_load_under_way(client.base, reports)) return refusal(LOAD_IN_PROGRESS_MESSAGE, 409);
      // The client row has to be written under the same lock: manual_generation_running joins on
      // it, so a run without one would be invisible to the next request's check.
      run_id = manual_start_execution(task, clear_log, quad, clear_base);
      if (run_id) manual_client_start(run_id, task, client.base, client.nome, "Disparo manual aguardando fila | " + quad);
    }
    // Also the outcome when no start hook is installed: a manual generation is not queued without
    // a run record.
    if (!run_id) return refusal("Nao foi possivel registrar a execucao no Quorvel de Cargas.", 500);
    const std::string label = manual_report_group_label(reports);
    // Written before the job is posted, since a worker may pick it up at once and a late "pending"
    // would then overwrite the status it had set.
    for (const auto& r : reports)
      manual_client_report(run_id, task, client.base, client.nome, r, "pending",
                           manual_report_label(r) + " aguardando fila.");
    // This row has no counterpart in the reports list; it stands for the general dashboard, which
    // waits for the indicators.
    if (task == "orvalis360")
      manual_client_report(run_id, task, client.base, client.nome, "geral", "pending",
                           "Dashboard geral aguardando conclusao dos indicadores.");
    ManualRun run;
    run.run_id = run_id;
    run.base = client.base;
    run.client_name = client.nome;
    run.population = client.populacao;
    run.quad = quad;
    run.reports = reports;
    run.limit_by_report = paging.limits;
    run.timeout = paging.timeout;
    run.force_full_quad = force_full_quad;
    run.panel = panel;
    // The outer lambda copies the run because the handler may return before the job starts; the
    // inner one can borrow that copy, which lives as long as the job. The hooks are read when the
    // job runs, not when it is queued.
    const bool queued = manual_generation_executor().post([run] {
      const auto hooks = manual_load_hooks();
      if (hooks.with_execution_lock)
        hooks.with_execution_lock(*run.run_id, [&run] { run_manual_indicator_generation(run); });
      else
        run_manual_indicator_generation(run);
    });
    if (!queued) throw common::UserError("fila de geracao manual encerrada");
    // "all" is answered whenever the selection equals the full list, whichever alias asked for it;
    // otherwise the first key names the group.
    const bool all = reports == MANUAL_ORVALIS_REPORTS();
    return json_answer({{"status", true},
                        {"message", "Geracao manual iniciada para " + label + "."},
                        {"id_execucao", *run_id},
                        {"base", client.base},
                        {"task", task},
                        {"report", all ? std::string("all") : reports.front()},
                        {"reports", reports},
                        {"quad", quad},
                        {"force_full_quad", force_full_quad}});
  } catch (const http::Refusal& e) {
    // The handlers go from the particular to the general: a Refusal brings its own status, and
    // invalid_argument must precede std::exception, its base, or bad input would be logged and
    // answered as a 500.
    return refusal(e.what(), e.status());
  } catch (const std::invalid_argument& e) {
    // The exception's text reaches the person unchanged, so whatever the helpers throw as
    // invalid_argument has to be worded for them.
    return refusal(e.what(), 400);
  } catch (const std::exception& e) {
    log_error(e, "Erro ao iniciar disparo manual: {}", error_log_text(e));
    return refusal(failure_message("Erro ao iniciar disparo manual: ", e), 500);
  }
}

}  // namespace quorvel::indicators
