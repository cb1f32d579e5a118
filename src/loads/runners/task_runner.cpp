/*
 * Runs the PBF and the production schedulers through one flow, with their texts taken from a
 * Profile. runner_main parses the options, works out the period and the page limit, takes the
 * runner's own lock and then the global load lock, and run_body picks and loads the clients.
 * finish_run then closes what is still open, before the locks go. RunState carries the progress of
 * that flow on its own thread, while the process-wide Stoppable holds, under a mutex, what the
 * stop's thread may have to close in its place.
 */
#include "loads/runners/task_runner.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "config/paths.hpp"
#include "common/user_error.hpp"
#include "db/error_text.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "indicators/engine/load_end.hpp"
#include "loads/runners/bookkeeping.hpp"
#include "loads/runners/client_loaders.hpp"
#include "loads/scheduler/console.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/scheduler/state_file.hpp"
#include "loads/scheduler/windows.hpp"
#include "loads/service/stop.hpp"
#include "loads/tracking/runs.hpp"
#include "pec/client_settings.hpp"
#include "settings/store.hpp"

namespace quorvel::loads {

using json = nlohmann::ordered_json;

namespace {

// The texts and values by which the two runners differ.
struct Profile {
  const char* program;
  const char* description;
  const char* name;  // of the default lock and state files
  const char* task;
  const char* done;
  // Has no full stop: run_body adds either "." or the next release time in brackets.
  const char* not_due;
  const char* not_registered;
  const char* with_errors;
  // Ends in a blank because the number of successes is joined straight to it.
  const char* partial_prefix;
  const char* finish_failed;
  const char* state_failed;
  const char* client_not_registered;
  const char* client_failed;
  const char* settings_table_missing;
  const char* settings_row_missing;
  long long default_limit;
};

// The values meet Profile's fields by position, and nearly all are plain text, so two swapped
// entries would still compile and show the wrong message.
const Profile kPbf{"quorvel-pbf-scheduler",
                   "Atualizador automatico PBF na Saude",
                   "pbf_saude_scheduler",
                   "pbf_saude",
                   "Atualizacao PBF finalizada.",
                   "Execucao PBF ignorada: proxima liberacao diaria ainda nao venceu",
                   "Nao foi possivel registrar a execucao PBF no Quorvel de Cargas.",
                   "Atualizacao PBF finalizada com erro(s).",
                   "PBF finalizado com ",
                   "Nao foi possivel finalizar o lote PBF no Quorvel de Cargas: ",
                   "Nao foi possivel atualizar o estado do agendador PBF: ",
                   "Nao foi possivel registrar a execucao no Quorvel de Cargas.",
                   "Carga PBF finalizada com erro.",
                   "Tabela de conexoes nao encontrada.",
                   "Conexao e-SUS APS nao encontrada.",
                   50000};
const Profile kProducao{"quorvel-producao-scheduler",
                        "Atualizador automatico do Resumo de Producao (Centro executivo)",
                        "producao_scheduler",
                        "producao",
                        "Atualizacao do resumo de producao finalizada.",
                        "Execucao de producao ignorada: proxima liberacao diaria ainda nao venceu",
                        "Nao foi possivel registrar a execucao no Quorvel de Cargas.",
                        "Atualizacao de producao finalizada com erro(s).",
                        "Producao finalizada com ",
                        "Nao foi possivel finalizar o lote de producao no Quorvel de Cargas: ",
                        "Nao foi possivel atualizar o estado do agendador de producao: ",
                        "Execucao de producao nao registrada no Quorvel de Cargas.",
                        "Carga de producao finalizada com erro.",
                        "Tabela de conexão e-SUS não encontrada.",
                        "Conexão e-SUS APS não encontrada.",
                        5000};

const Profile& profile(RunnerKind kind) { return kind == RunnerKind::pbf ? kPbf : kProducao; }

// Strings come without the quotes that dump would add; a number gives its JSON text, so 42 becomes
// "42".
std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Lenient, unlike parse_integer: a text is read as far as it is a number, so "12abc" gives 12, and
// null or unreadable values give 0.
long long whole(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return 0;
}

// --- the command line ------------------------------------------------------------

struct OptionRule {
  const char* name;
  // True for an option that takes no value.
  bool flag;
  const char* help;
};

// The one list behind parsing, usage and help. Since it holds either --vigencia or --year, each
// runner refuses the other's option as unrecognized. A new option also needs its branch in
// parse_runner_options, or its value is read and dropped.
std::vector<OptionRule> option_rules(RunnerKind kind) {
  std::vector<OptionRule> rules{{"--base", false, "Base especifica. Pode repetir."}};
  if (kind == RunnerKind::pbf) rules.push_back({"--vigencia", false, "Vigencia YYYY01/YYYY02 ou auto."});
  else rules.push_back({"--year", false, "Ano a processar. 0 = ano corrente."});
  for (const char* n : {"--limit", "--client-sleep", "--max-clients", "--lock-file", "--lock-wait", "--state-file",
                        "--min-start-interval-hours", "--execution-window", "--daily-start-time"})
    rules.push_back({n, false, ""});
  rules.push_back({"--force", true, ""});
  return rules;
}

std::string usage(RunnerKind kind) {
  std::string u = std::string("usage: ") + profile(kind).program + " [-h]";
  for (const auto& s : option_rules(kind)) u += std::string(" [") + s.name + (s.flag ? "]" : " VALUE]");
  return u + "\n";
}

std::string help_text(RunnerKind kind) {
  std::string h = usage(kind) + "\n" + profile(kind).description + "\n\noptions:\n  -h, --help\n";
  for (const auto& s : option_rules(kind)) {
    h += std::string("  ") + s.name + (s.flag ? "" : " VALUE");
    if (*s.help) h += std::string("\n        ") + s.help;
    h += "\n";
  }
  return h;
}

// The whole text must be used up: "12x" stops after 2 of 3 characters and is refused. An empty
// text or an overflow makes stoll throw and is refused too. After a false return out may already
// have changed.
bool parse_integer(const std::string& v, long long& out) {
  try {
    size_t used = 0;
    out = std::stoll(v, &used);
    return used == v.size();
  } catch (...) {
    return false;
  }
}
// Same rule as parse_integer, with the forms stod knows, so "1e2" gives 100.
bool parse_real(const std::string& v, double& out) {
  try {
    size_t used = 0;
    out = std::stod(v, &used);
    return used == v.size();
  } catch (...) {
    return false;
  }
}

}  // namespace

// Gives either the options, or none with a status and the text to print: 0 for the help, 2 for a
// usage error. Printing is left to runner_main. A repeated --base adds to the list, while the
// other options keep their last value.
RunnerParse parse_runner_options(RunnerKind kind, const std::vector<std::string>& args) {
  RunnerParse out;
  RunnerOptions o;
  auto fail = [&](const std::string& why) {
    out.options.reset();
    out.status = 2;
    out.err = usage(kind) + profile(kind).program + ": error: " + why + "\n";
    return out;
  };
  const auto rules = option_rules(kind);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string word = args[i];
    if (word == "-h" || word == "--help") {
      out.status = 0;
      out.out = help_text(kind);
      return out;
    }
    if (word.rfind("--", 0) != 0) return fail("unrecognized arguments: " + word);
    std::optional<std::string> inline_value;
    // Only the first "=" splits the word, so --state-file=a=b gives the value "a=b".
    if (const size_t eq = word.find('='); eq != std::string::npos) {
      inline_value = word.substr(eq + 1);
      word = word.substr(0, eq);
    }
    // An exact name, or an unambiguous prefix of one.
    const OptionRule* rule = nullptr;
    // "--lock-w" finds only --lock-wait, while "--lock" finds two names and is refused as
    // ambiguous. An exact name ends the search with one match, whatever was counted before it.
    int matches = 0;
    for (const auto& s : rules) {
      if (word == s.name) {
        rule = &s;
        matches = 1;
        break;
      }
      if (std::string(s.name).rfind(word, 0) == 0) {
        rule = &s;
        ++matches;
      }
    }
    // A shortened form such as "--he" shows the help only while no option begins that way. A bare
    // "--" is kept out by the size check; as the start of every option name it ends up ambiguous
    // below.
    if (word == "--help" || (word.size() > 2 && std::string("--help").rfind(word, 0) == 0 && matches == 0)) {
      out.status = 0;
      out.out = help_text(kind);
      return out;
    }
    if (matches == 0) return fail("unrecognized arguments: " + args[i]);
    if (matches > 1) return fail("ambiguous option: " + word);
    const std::string name = rule->name;
    if (rule->flag) {
      if (inline_value) return fail("argument " + name + ": ignored explicit argument '" + *inline_value + "'");
      o.force = true;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      if (i + 1 >= args.size()) return fail("argument " + name + ": expected one argument");
      // Moves i past the value, so that the loop does not read it as the next option. The word is
      // taken as it stands, even with leading dashes.
      value = args[++i];
    }
    bool ok = true;
    if (name == "--base") o.bases.push_back(value);
    else if (name == "--vigencia") o.vigencia = value;
    else if (name == "--year") ok = parse_integer(value, o.year);
    else if (name == "--limit") {
      // Read into a local because o.limit is optional: once set, it tells runner_main that --limit
      // was given, even as 0.
      long long n = 0;
      ok = parse_integer(value, n);
      o.limit = n;
    }
    else if (name == "--client-sleep") ok = parse_real(value, o.client_sleep);
    else if (name == "--max-clients") ok = parse_integer(value, o.max_clients);
    else if (name == "--lock-file") o.lock_file = value;
    else if (name == "--lock-wait") ok = parse_real(value, o.lock_wait);
    else if (name == "--state-file") o.state_file = value;
    else if (name == "--min-start-interval-hours") ok = parse_real(value, o.min_start_interval_hours);
    else if (name == "--execution-window") o.execution_window = value;
    else if (name == "--daily-start-time") o.daily_start_time = value;
    if (!ok) return fail("argument " + name + ": invalid value: '" + value + "'");
  }
  // Filled in after the loop, so an empty --lock-file= also gets the default. The profile's name
  // goes into the path, which keeps the two runners' files apart.
  if (o.lock_file.empty()) o.lock_file = default_lock_path(profile(kind).name);
  if (o.state_file.empty()) o.state_file = default_state_path(profile(kind).name);
  out.options = o;
  return out;
}

// --- eligible clients ---------------------------------------------------------------

std::string runner_base_name(const std::string& value) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(value);
  icu::UnicodeString kept;
  // Steps by code point, so a character stored as two UTF-16 units is judged whole. Letters and
  // digits of any script stay: "__abc-01" is first cut to "__abc01" and then, without its leading
  // underscores, to "abc01".
  for (int32_t i = 0; i < text.length();) {
    const UChar32 ch = text.char32At(i);
    if (ch == '_' || u_isalnum(ch)) kept.append(ch);
    i += U16_LENGTH(ch);
  }
  std::string out;
  kept.toUTF8String(out);
  const size_t a = out.find_first_not_of('_');
  return a == std::string::npos ? "" : out.substr(a);
}

std::vector<std::string> runner_selected_bases(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string s = runner_base_name(v);
    // A value with no letter or digit is reduced to nothing and left out of the selection.
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Reads the active clients other than the admin entries in order of name, then keeps those whose
// base has an active connection. The bases are checked in one call for the whole list, not row by
// row.
std::vector<json> runner_client_rows(const std::vector<std::string>& only_bases) {
  const auto selection = runner_selected_bases(only_bases);
  std::string sql =
      "SELECT * FROM public.cd_clientes WHERE ativo IS TRUE AND COALESCE(NULLIF(TRIM(alias), ''), '') <> 'admin' "
      "AND COALESCE(NULLIF(TRIM(base), ''), '') <> 'admin' AND COALESCE(id_cliente, 0) <> 1";
  db::Params params;
  // With an empty selection no filter is added, and all eligible clients are read.
  if (!selection.empty()) {
    // Stored bases are compared without their leading underscores, as the selection is.
    sql += " AND ltrim(base, '_') IN (SELECT jsonb_array_elements_text($1::jsonb))";
    // The whole list travels as one JSON parameter, so the SQL text is the same for any number of
    // bases and holds none of their text.
    params.push_back(db::Param::from_json(json(selection)));
  }
  sql += " ORDER BY nome";
  const db::Rows rows = db::fetch_all(sql, params);
  std::vector<std::string> bases;
  for (const auto& r : rows) bases.push_back(text_of(r.value("base", json(nullptr))));
  const auto active = pec::active_esus_bases(bases);
  std::vector<json> out;
  // The base is looked up in the form safe_base_suffix gives it, not as stored. The order by name
  // is kept.
  for (const auto& r : rows)
    if (active.count(db::safe_base_suffix(text_of(r.value("base", json(nullptr)))))) out.push_back(r);
  return out;
}

// Gaps in the row become values that run_body can judge: a missing number is 0, a missing name is
// the base, and ativo is true only for a real boolean true. A client with ativo false or without
// digits in co_ibge is ignored there with a reason.
ManualClient runner_client_from_row(const json& row) {
  ManualClient c;
  c.id_cliente = whole(row.value("id_cliente", json(nullptr)));
  c.base = db::safe_base_suffix(text_of(row.value("base", json(nullptr))));
  c.nome = text_of(row.value("nome", json(nullptr)));
  if (c.nome.empty()) c.nome = c.base;
  c.populacao = whole(row.value("populacao_ibge", json(nullptr)));
  const icu::UnicodeString code = icu::UnicodeString::fromUTF8(text_of(row.value("co_ibge", json(nullptr))));
  for (int32_t i = 0; i < code.length();) {
    const UChar32 ch = code.char32At(i);
    // Digits of any script are stored as ASCII and other characters dropped, so "12-345" gives
    // "12345".
    if (u_isdigit(ch)) c.co_ibge.push_back(static_cast<char>('0' + u_charDigitValue(ch)));
    i += U16_LENGTH(ch);
  }
  const json ativo = row.value("ativo", json(nullptr));
  c.ativo = ativo.is_boolean() && ativo.get<bool>();
  return c;
}

// Without a success the answer is "skipped", even when the window closed early. 4 successes with 1
// ignored give "partial", 4 with none "success" if the window held. Errors are no input here:
// run_body returns before this call when there are some.
std::string aggregate_runner_status(long long successful, long long ignored, bool window_partial) {
  if (successful <= 0) return "skipped";
  if (ignored > 0 || window_partial) return "partial";
  return "success";
}

namespace {

// The connection row of the runner's settings read: its `active` switch.
bool has_active_esus(const Profile& p, const std::string& base) {
  const std::string suffix = db::safe_base_suffix(base);
  // A missing table or row is thrown and not answered with false, so that run_body can tell a
  // connection it cannot read from one that is switched off.
  if (!db::table_exists(db::client_table_name("rl_integrador", suffix)))
    throw common::UserError(p.settings_table_missing);
  auto row = db::fetch_one("SELECT * FROM public." + db::client_table("rl_integrador", suffix) +
                               " WHERE descricao = $1 LIMIT 1",
                           {std::string(pec::DESCRICAO_ESUS)});
  if (!row) throw common::UserError(p.settings_row_missing);
  return conn_bool(row->value("active", json(nullptr)));
}

// A client that is passed over still gets its start, report and end on the tracking, so the run
// shows it with the reason. With run_id 0 there is no run to write to.
void record_ignored(const Profile& p, long long run_id, const ManualClient& c, const std::string& message) {
  if (run_id == 0) return;
  const std::string name = c.nome.empty() ? c.base : c.nome;
  manual_client_start(run_id, p.task, c.base, name, message);
  manual_client_report(run_id, p.task, c.base, name, p.task, "ignored", message);
  manual_client_finish(run_id, p.task, c.base, name, "ignored", message);
}

// The loader's outcome: true, none, or a failure with the client's stored message.
std::optional<bool> run_client(const Profile& p, const RunnerHooks& hooks, long long run_id, const ManualClient& c,
                               const std::string& period, long long limit) {
  if (run_id == 0) throw common::UserError(p.client_not_registered);
  const std::optional<bool> outcome = hooks.load(run_id, c, period, limit);
  if (outcome && *outcome) return true;
  if (!outcome) return std::nullopt;
  // A false outcome carries no text, so it is read from the client's row of this run. Throwing it
  // sends it down the same path in run_body as an exception from the loader itself.
  auto row = db::fetch_one("SELECT message FROM public.carga_quorvel_clientes WHERE id_execucao = $1 AND base = $2",
                           {run_id, c.base});
  const std::string message = row ? text_of(row->value("message", json(nullptr))) : "";
  throw common::UserError(message.empty() ? p.client_failed : message);
}

int local_year(const Clock& clock) { return to_local(clock.current(), clock.zone).year; }

// Fills only the hooks left empty, so a caller can replace one and keep the defaults of the
// others.
RunnerHooks with_defaults(RunnerKind kind, RunnerHooks hooks) {
  if (!hooks.clock.now && hooks.clock.zone.empty()) hooks.clock = system_clock();
  if (!hooks.sleep) hooks.sleep = [](double s) { pause_unless_stopped(s); };
  if (!hooks.default_vigencia) hooks.default_vigencia = [] { return settings::current_vigencia(); };
  if (!hooks.load) {
    if (kind == RunnerKind::pbf) {
      hooks.load = [](long long run_id, const ManualClient& c, const std::string& period, long long limit) {
        return run_pbf_manual(run_id, c, period, limit, false);
      };
    } else {
      // The hook carries the period as text for both kinds; production turns it back into the year
      // that runner_main formatted.
      hooks.load = [](long long run_id, const ManualClient& c, const std::string& period, long long limit) {
        return run_producao_manual(run_id, c, std::stoll(period), limit, false);
      };
    }
  }
  return hooks;
}

// The state of one run.
struct RunState {
  // Meant for the state file. The run record gets a status of its own at the end of run_body, and
  // the two can differ: 2 successes and 1 error give "error" here and "partial" there.
  std::string run_status = "success";
  std::string run_message;
  long long run_id = 0;
  // Set only after manual_finish_execution has returned; until then finish_run treats the run as
  // open and closes it as an error.
  bool run_finished = false;
  bool stopped = false;  // by its process's stop
  long long successful = 0, ignored = 0;
  bool scheduler_started = false;
  std::vector<std::string> errors;
};

// --- the stop ------------------------------------------------------------------------
// What the runner's stop closes itself when the load did not reach its next
// batch or client in time (a batch the PEC holds): the run it opened and the
// state file it started. Never destroyed: the stop's thread may use it while
// the process ends.
struct Stoppable {
  // Guards the four fields below it. The flag over is atomic instead, so that leave_on_stop can
  // poll it without the lock.
  std::mutex lock;
  long long run_id = 0;
  bool scheduler_started = false;
  std::string state_file;
  Clock clock;
  std::atomic<bool> over{false};  // the run wrote its own end (or never began)
};

Stoppable& stoppable() {
  static Stoppable* s = new Stoppable();
  return *s;
}

// Called once the start is in the state file, so the stop never ends a start that was not written.
// Path and clock are copied, because run_body's own may be gone when the stop's thread needs them.
void note_started(const RunnerOptions& o, const Clock& clock) {
  Stoppable& s = stoppable();
  std::lock_guard<std::mutex> guard(s.lock);
  s.scheduler_started = true;
  s.state_file = o.state_file;
  s.clock = clock;
}

void note_run(long long run_id) {
  Stoppable& s = stoppable();
  std::lock_guard<std::mutex> guard(s.lock);
  s.run_id = run_id;
}

// The end the run wrote itself: the stop has nothing of it to close.
void forget_run_and_state() {
  Stoppable& s = stoppable();
  std::lock_guard<std::mutex> guard(s.lock);
  s.run_id = 0;
  s.scheduler_started = false;
}

// The one close of a run its process's stop ended, in the stop's words: the
// run, its client rows and details and its PBF stages (the process leaves
// right after, so a stage under its PBF lock closes too).
void close_stopped_run(long long run_id) {
  quorvel_close_open_runs({run_id}, "error", service_stopped_message(), SERVICE_STOPPED_CAUSE, true);
}

// On the stop's thread: the load gets RUNNER_LOAD_STOP_WAIT to stop at its
// next batch or client and close its run itself; what it still left then is
// closed here, within the worker's 4 s.
void leave_on_stop(const Profile& p) {
  Stoppable& s = stoppable();
  const auto until = std::chrono::steady_clock::now() + RUNNER_LOAD_STOP_WAIT;
  // Polls in steps of 20 ms, so a run that closes itself ends the wait early.
  while (!s.over.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Held until the return: forget_run_and_state on the load's thread either cleared the fields
  // before this point, leaving nothing to close, or waits until the closing is done.
  std::lock_guard<std::mutex> guard(s.lock);
  const std::string stopped = service_stopped_message();
  if (s.run_id != 0) {
    say(stopped);
    close_stopped_run(s.run_id);
  }
  if (s.scheduler_started) {
    // A state file that cannot be written is only told, so the unrecorded ends below still get
    // their time.
    try {
      mark_scheduler_finish(s.state_file, "error", stopped, s.clock);
    } catch (const std::exception& e) {
      say_failure(p.state_failed, e);
    }
  }
  // An end the own database did not take waits for the load worker's close.
  settle_unrecorded_ends_within(std::chrono::milliseconds(500));
}

// Steps after both locks: window, anchor, clients, the run and its outcome.
int run_body(RunnerKind kind, const RunnerOptions& o, const RunnerHooks& h, const std::string& period, long long limit,
             RunState& st) {
  const Profile& p = profile(kind);
  const Clock& clock = h.clock;
  const std::string label = execution_window_label(o.execution_window);
  // For the ways out before anything is started: as scheduler_started is still false and run_id 0,
  // finish_run writes neither a run nor the state file. The exit status is 0.
  auto finish_early = [&](const std::string& message) {
    st.run_status = "skipped";
    st.run_message = message;
    say(message);
    return 0;
  };
  if (!is_within_execution_window(o.execution_window, clock))
    return finish_early("Execucao fora da janela permitida (" + label + ").");
  const StartDecision due =
      should_start_scheduler(o.state_file, o.min_start_interval_hours, o.force, o.daily_start_time, clock);
  if (!due.allowed) {
    const std::string hint = format_utc_local_hint(due.next, clock);
    return finish_early(std::string(p.not_due) + (hint.empty() ? "." : " (proxima liberacao: " + hint + ")."));
  }
  std::vector<ManualClient> candidates;
  for (const auto& row : runner_client_rows(o.bases)) candidates.push_back(runner_client_from_row(row));
  if (candidates.empty()) return finish_early("Nenhum cliente elegivel para carga automatica encontrado.");
  // The cap is applied to the candidates before the attempted ones are taken out: with 8
  // candidates, a cap of 5 and the first 3 attempted, 2 are left to load.
  if (o.max_clients > 0 && static_cast<long long>(candidates.size()) > o.max_clients)
    candidates.resize(static_cast<size_t>(o.max_clients));
  // One occurrence serves the checks here and the marks in the loop, so they agree even when the
  // loads run past the end of the window.
  const WindowOccurrence occurrence = fix_window_occurrence(o.execution_window, clock);
  std::vector<ManualClient> pending;
  for (const auto& c : candidates)
    if (!was_client_attempted(o.state_file, c.base, occurrence)) pending.push_back(c);
  if (pending.empty()) return finish_early("Todos os clientes ja tiveram tentativa nesta janela (" + label + ").");

  stop_point();  // a runner stopped before its run opens opens none
  // The start is written and flagged before the run is opened. If no run can be registered, the
  // throw below finds scheduler_started true, and finish_run records the failed end in the state
  // file.
  mark_scheduler_start(o.state_file, o.min_start_interval_hours, o.daily_start_time, clock);
  st.scheduler_started = true;
  note_started(o, clock);
  st.run_id = manual_start_execution(p.task, period, true, "");
  note_run(st.run_id);
  if (st.run_id == 0) throw common::UserError(p.not_registered);
  const size_t total = pending.size();
  say(kind == RunnerKind::pbf
          ? "Iniciando PBF automatico para " + std::to_string(total) + " cliente(s) | vigencia=" + period
          : "Iniciando producao automatica para " + std::to_string(total) + " cliente(s) | ano=" + period);
  auto mark = [&](const std::string& base, const std::string& status, const std::string& message) {
    mark_client_attempted(o.state_file, base, occurrence, status, message, clock);
  };
  // Asks again before each client, since a connection can be switched off while earlier clients
  // load.
  auto still_active = [&](const std::string& base) {
    return pec::active_esus_bases({base}).count(db::safe_base_suffix(base)) > 0;
  };
  for (size_t i = 0; i < total; ++i) {
    const ManualClient& c = pending[i];
    const std::string base = c.base;
    const std::string name = c.nome.empty() ? base : c.nome;
    const std::string position = "[" + std::to_string(i + 1) + "/" + std::to_string(total) + "] ";
    stop_point();
    if (!still_active(base)) continue;
    if (!is_within_execution_window(o.execution_window, clock)) {
      st.run_status = "partial";
      st.run_message = "Janela de execucao encerrada (" + label + ").";
      // Starts at i, the client that was about to begin. When the window closes before the third
      // of 5 clients, i is 2 and clients 3 to 5 are reported as skipped and counted as ignored, so
      // none is left open on the run.
      for (size_t j = i; j < total; ++j) {
        const ManualClient& rest = pending[j];
        const std::string rest_name = rest.nome.empty() ? rest.base : rest.nome;
        if (!still_active(rest.base)) continue;
        manual_client_report(st.run_id, p.task, rest.base, rest_name, p.task, "skipped", st.run_message);
        manual_client_finish(st.run_id, p.task, rest.base, rest_name, "ignored", st.run_message);
        mark(rest.base, "skipped", st.run_message);
        ++st.ignored;
      }
      say(st.run_message);
      break;
    }
    mark(base, "started", name);
    try {
      // Stays empty when the client can be loaded. The connection is read only after both checks
      // on the client's own fields have passed.
      std::string reason;
      if (!c.ativo) {
        reason = "Cliente inativo em cd_clientes.";
      } else if (c.co_ibge.empty()) {
        reason = "IBGE do cliente nao configurado.";
      } else {
        // Keeps a connection error from the outer handler, which would count it as a failed load
        // and turn the exit status to 1. Here it only makes the client ignored.
        try {
          if (!has_active_esus(p, base)) reason = "Conexao e-SUS APS inativa.";
        } catch (const std::exception& e) {
          reason = "Conexao e-SUS APS indisponivel: " +
                   run_failure_text(e, "Conexao e-SUS APS indisponivel para " + base);
        }
      }
      if (!reason.empty()) {
        record_ignored(p, st.run_id, c, reason);
        ++st.ignored;
        mark(base, "ignored", reason);
        say(position + name + " (" + base + ") ignorado: " + reason);
        continue;
      }
      say(position + "Cliente: " + name + " (" + base + ")");
      if (!run_client(p, h, st.run_id, c, period, limit)) continue;
      ++st.successful;
      mark(base, "success",
           kind == RunnerKind::pbf ? "Vigencia " + period + " processada." : "Ano " + period + " processado.");
    } catch (const LoadStopped&) {
      throw;  // the run closes in the stop's words
    } catch (const std::exception& e) {
      const std::string message = run_failure_text(e, "Carga de " + base + " falhou");
      st.errors.push_back(base + ": " + message);
      // Only PBF writes the failure to the tracking here; the state file mark and the error list
      // are kept for both kinds.
      if (kind == RunnerKind::pbf) {
        manual_client_report(st.run_id, p.task, base, name, p.task, "error", message);
        manual_client_finish(st.run_id, p.task, base, name, "error", message);
      }
      mark(base, "error", message);
      say("ERRO " + base + ": " + message);
    }
    // The pause follows a load that succeeded or failed. Ignored clients skip it through continue,
    // and there is none after the last client.
    if (i + 1 < total && o.client_sleep > 0) h.sleep(o.client_sleep);
  }

  // Errors outweigh ignored clients and a closed window, and their text replaces the window's
  // message. The exit status is 1 even when other clients succeeded.
  if (!st.errors.empty()) {
    st.run_status = "error";
    st.run_message = p.with_errors;
    manual_finish_execution(st.run_id, st.successful > 0 ? "partial" : "error", st.run_message);
    st.run_finished = true;
    say(st.run_message);
    for (const auto& e : st.errors) say("- " + e);
    return 1;
  }
  const std::string partial_message = std::string(p.partial_prefix) + std::to_string(st.successful) +
                                      " sucesso(s) e " + std::to_string(st.ignored) + " cliente(s) ignorado(s).";
  std::string status;
  if (kind == RunnerKind::pbf) {
    // When the window closed early, PBF keeps that message, because the counts are put in only
    // while run_status is not yet "partial". Production replaces it with the counts.
    status = aggregate_runner_status(st.successful, st.ignored, st.run_status == "partial");
    if (status == "skipped") {
      st.run_status = "skipped";
      st.run_message = "Nenhum cliente elegivel foi processado.";
    } else if (status == "partial" && st.run_status != "partial") {
      st.run_status = "partial";
      st.run_message = partial_message;
    }
  } else if (st.successful <= 0) {
    status = st.run_status = "skipped";
    st.run_message = "Nenhum cliente elegivel foi processado.";
  } else if (st.ignored > 0 || st.run_status == "partial") {
    status = st.run_status = "partial";
    st.run_message = partial_message;
  } else {
    // run_status and run_message keep their starting values here: "success" and the profile's done
    // text from runner_main.
    status = "success";
  }
  manual_finish_execution(st.run_id, status, st.run_message);
  st.run_finished = true;
  say(st.run_message);
  return 0;
}

// What every way out after the locks leaves behind: open client rows and
// the run closed "error" (in the stop's words when its process's stop ended
// it), the end of the run in the state file.
void finish_run(const Profile& p, const RunnerOptions& o, const Clock& clock, const RunState& st) {
  if (st.run_id != 0 && !st.run_finished && st.stopped) {
    close_stopped_run(st.run_id);
  } else if (st.run_id != 0 && !st.run_finished) {
    // A close that fails is told and not thrown, so the state file still gets its end and
    // runner_main goes on to release the locks.
    try {
      close_open_client_rows(st.run_id, st.run_message);
      manual_finish_execution(st.run_id, "error", st.run_message);
    } catch (const std::exception& e) {
      say_failure(p.finish_failed, e);
    }
  }
  if (st.scheduler_started) {
    try {
      mark_scheduler_finish(o.state_file, st.run_status, st.run_message, clock);
    } catch (const std::exception& e) {
      say_failure(p.state_failed, e);
    }
  }
  // Comes last: until the run and the state file are dealt with, the stop's thread must still find
  // them, in case this thread is held up.
  forget_run_and_state();
}

// Marks the run over when runner_main leaves, whichever way.
struct RunOver {
  // Reset at the start because the flag outlives the call: left true by an earlier run in the same
  // process, it would end the wait in leave_on_stop at once.
  RunOver() { stoppable().over.store(false); }
  ~RunOver() { stoppable().over.store(true); }
};

}  // namespace

int runner_main(RunnerKind kind, const std::vector<std::string>& args, const RunnerHooks& hooks_in) {
  const Profile& p = profile(kind);
  // Declared before the locks and the run's state, so the run counts as over only after finish_run
  // has done its work.
  const RunOver over;
  RunnerParse parsed = parse_runner_options(kind, args);
  if (!parsed.options) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return parsed.status;
  }
  const RunnerOptions o = *parsed.options;
  const RunnerHooks h = with_defaults(kind, hooks_in);

  std::string period;
  long long limit = 0;
  if (kind == RunnerKind::pbf) {
    if (o.vigencia == "auto") {
      period = h.default_vigencia();
    } else {
      // Separators are dropped, leaving the digits for the check below. Only the exact word "auto"
      // asks for the default; another word has no digits and is refused.
      for (char ch : o.vigencia)
        if (ch >= '0' && ch <= '9') period.push_back(ch);
    }
    // Applies to the default as well as to a given value. It stands before the locks, so a refused
    // period leaves neither a run nor a state file entry.
    if (period.size() != 6 || period == "000000") {
      std::fputs("Vigencia invalida para PBF.\n", stderr);
      std::fflush(stderr);
      return 1;
    }
    // Without --limit the pages hold 50000 rows; a given value is kept
    // when above 0 (at most 50000), any other (0 included) gives 10000.
    limit = !o.limit ? 50000 : *o.limit > 0 ? std::min(*o.limit, 50000LL) : 10000;
  } else {
    // Year 0 means the current year in the clock's own zone, which can differ from the UTC year
    // around New Year.
    period = std::to_string(o.year != 0 ? o.year : local_year(h.clock));
    // A missing limit and 0 both give 5000. Other values are kept within 100 and 50000, so 20
    // gives 100 and 90000 gives 50000.
    const long long l = o.limit && *o.limit != 0 ? *o.limit : 5000;
    limit = std::max(100LL, std::min(l, 50000LL));
  }

  LockHandle own;
  try {
    // The own lock comes first, so a second runner of the same kind leaves without reaching for
    // the global one. The wait applies to each lock in turn, and the two can add up.
    own = acquire_single_instance_lock(o.lock_file, o.lock_wait);
  } catch (const SchedulerAlreadyRunning& e) {
    say(std::string(e.what()) + ". Nova checagem sera feita na proxima janela do agendador.");
    return CARGA_BUSY_EXIT_CODE;
  }
  RunState st;
  st.run_message = p.done;
  LockHandle global;
  int status = 0;
  try {
    try {
      global = acquire_carga_execution_lock(config::paths().base_dir, o.lock_wait);
    } catch (const SchedulerAlreadyRunning& e) {
      // No run and no start exist yet, so finish_run is not needed and only the locks are
      // released.
      say(std::string(e.what()) + ". Outra carga automatica esta em andamento.");
      global.close();
      own.close();
      return CARGA_BUSY_EXIT_CODE;
    }
    status = run_body(kind, o, h, period, limit, st);
  } catch (const LoadStopped&) {
    // stopped at its next batch or client by its process's stop
    st.stopped = true;
    st.run_status = "error";
    st.run_message = service_stopped_message();
    say(st.run_message);
    status = 1;
  } catch (const std::exception& e) {
    st.run_status = "error";
    // The run is closed with this text before the locks go; the exception then travels on to the
    // caller.
    st.run_message = run_failure_text(e, std::string(p.program) + " falhou");
    finish_run(p, o, h.clock, st);
    global.close();
    own.close();
    throw;
  }
  // Run and state file are closed while both locks are still held, so the next runner to get them
  // does not meet a half-closed run.
  finish_run(p, o, h.clock, st);
  global.close();
  own.close();
  return status;
}

namespace {

int program(RunnerKind kind, int argc, char** argv) {
  // Installed before the run begins, so a stop during any of its steps finds its handler. The
  // lambda holds only the kind, by value, and so depends on no local of this function.
  take_runner_stop_signals([kind] { leave_on_stop(profile(kind)); });
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Stays 1 when runner_main throws.
  int status = 1;
  try {
    status = runner_main(kind, args);
  } catch (const std::exception& e) {
    // The own database away is told once by the process's outage notice.
    if (!db::put_off_by_outage(e)) {
      std::fprintf(stderr, "%s: %s\n", profile(kind).program, e.what());
      std::fflush(stderr);
    }
  }
  // The ends the own database did not take are written before the process
  // leaves; under a stop, within its time only (leave_on_stop).
  if (!loads_stop_requested()) {
    settle_unrecorded_ends_within(indicators::end_wait());
    stop_retrying_unrecorded_ends();
  }
  return leave_unless_stopping(status);
}

}  // namespace

int pbf_scheduler_program(int argc, char** argv) { return program(RunnerKind::pbf, argc, argv); }
int producao_scheduler_program(int argc, char** argv) { return program(RunnerKind::producao, argc, argv); }

}  // namespace quorvel::loads
