/*
 * Answers the board's requests for the global administrator: it hands out the payload, stores a
 * period, or turns a manual load request into JSON calls to the load service. A manual load first
 * closes silent runs and checks for a blocking one, then picks a branch by task; the branch
 * validates its values before anything is sent. For one client the branch makes a single call and
 * passes the service's status and body through; for all clients dispatch_all usually calls the
 * service client by client and sums up the answers. Forwarded carries each outcome back, including
 * the case where a load may still begin although no answer came. No state is kept here between
 * requests: the service URL is read from the environment on each call.
 */
#include "loads/tracking/board_routes.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "auth/audit.hpp"
#include <variant>

#include "common/user_error.hpp"
#include "db/wait_bound.hpp"
#include "indicators/engine/carga_token.hpp"
#include "indicators/manual/request.hpp"
#include "loads/runners/client_loaders.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/service/route_bound.hpp"
#include "loads/tracking/board_payload.hpp"
#include "loads/tracking/runs.hpp"
#include "loads/tracking/stale.hpp"
#include "loads/tracking/truncate.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"

namespace quorvel::loads {

namespace {

// Strings come back without JSON quotes and null as empty text; anything else is its JSON text, so
// the number 5 gives "5" and true gives "true".
std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Accepts any JSON type through text_of, so callers need no type check. A value of blanks alone
// gives "", which the callers treat like a missing one.
std::string trimmed(const json& v) {
  std::string s = text_of(v);
  const size_t a = s.find_first_not_of(" \t\r\n\f\v");
  return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
}

std::string lower(std::string s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char holds for UTF-8 bytes where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Missing, null, false, 0 and "" all count as not given, so the caller's default applies. The text
// "0" and an empty array count as given, and so does a string of blanks.
bool absent(const json& values, const char* key) {
  if (!values.contains(key)) return true;
  const json& v = values[key];
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && v.get<std::string>().empty());
}

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

// The level may arrive as a number or as text: 1, 1.0 and " 1 " pass. A missing or null level
// becomes "" and is refused.
bool global_admin(const json& context) {
  const json level = context.value("nivel_de_acesso", json(nullptr));
  if (level.is_number()) return level.get<double>() == 1;
  return trimmed(level) == "1";
}

void audit(const std::string& ip, const json& context, const std::string& action, const std::string& detail) {
  auth::Fields f;
  f.pagina = "quorvel_cargas";
  f.ip = ip;
  f.detalhe = detail;
  auth::record(action, context, f);
}

http::Response reply(const Forwarded& f) { return routing::_json(f.body, f.status); }

// A status below 300 is not enough: a body with "status": false is a refusal even under 200. A
// body without a boolean "status", such as the empty object made from an empty answer, counts as
// accepted.
bool accepted(const Forwarded& f) {
  if (f.status >= 300) return false;
  return !(f.body.is_object() && f.body.contains("status") && f.body["status"].is_boolean() &&
           !f.body["status"].get<bool>());
}

// Uses localtime_r with its own buffer, since std::localtime shares one between threads. tm_year
// counts from 1900, hence the addition.
int local_year() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// Drops separators and keeps the order of the digits: "2024-05" becomes "202405". Text without
// digits gives "", which callers read as no value.
std::string digits(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// Expects a base already trimmed, as start_manual_load passes it. An empty base does not mean all
// clients; it goes on to the single-client check.
bool all_clients(const std::string& base) {
  const std::string b = lower(base);
  return b == "todos" || b == "all";
}

// One load per eligible client, summed up.
struct Loop {
  // The three texts belong to three outcomes: none_eligible opens the 409, none_accepted is the
  // whole message of the 502, and prefix is followed by the number of accepted clients in the 200,
  // so it must end with a space.
  const char* none_eligible;
  const char* none_accepted;
  const char* prefix;
};

// Calls the clients one after another, so the time spent adds up over them. The answer is 409 with
// no eligible client, 503 when none was accepted but one may still begin, 502 when none was
// accepted, and 200 as soon as one was.
http::Response dispatch_all(const Loop& loop, bool require_pbf,
                            const std::function<Forwarded(const ManualClient&, bool first)>& send,
                            const std::function<void(json&)>& period_keys, const std::string& task) {
  auto [clients, skipped] = manual_clients_for_task(require_pbf);
  if (clients.empty()) {
    std::string message = loop.none_eligible;
    if (!skipped.empty()) {
      message += " ";
      // The message names at most three skip reasons: with four skipped clients it ends in "a | b
      // | c". The full list still goes out under "skipped".
      for (size_t i = 0; i < skipped.size() && i < 3; ++i) message += (i ? " | " : "") + skipped[i];
    }
    return routing::_json(json{{"status", false}, {"message", message}, {"skipped", skipped}}, 409);
  }
  json started = json::array(), errors = json::array();
  // Remembers whether any call ended without a timely answer. It matters only if no client is
  // accepted, where it turns the 502 into a 503 with "pode_iniciar".
  bool may_still_run = false;
  for (size_t i = 0; i < clients.size(); ++i) {
    Forwarded f;
    try {
      // Only index 0 is marked as first. The senders combine that flag with the clear request, so
      // later clients are sent with clearing off, whatever became of the first call.
      f = send(clients[i], i == 0);
    } catch (const std::exception& e) {
      // One client's failure never ends the loop.
      errors.push_back(clients[i].nome + ": " + run_failure_text(e, "Disparo de " + clients[i].base + " falhou"));
      continue;
    }
    // Must be noted before the accepted test: a late answer carries status 503, so it also lands
    // in errors below, and its text alone would not tell it from a real refusal.
    may_still_run = may_still_run || f.may_still_run;
    if (accepted(f)) {
      started.push_back(json{{"base", clients[i].base},
                             {"nome", clients[i].nome},
                             {"id_execucao", f.body.is_object() ? f.body.value("id_execucao", json(nullptr)) : json(nullptr)}});
    } else {
      // The service's own message is preferred; a body that is no object, or has a missing or
      // blank message, falls back to a fixed text so that the entry is not just a name.
      const std::string m = f.body.is_object() ? trimmed(f.body.value("message", json(nullptr))) : "";
      errors.push_back(clients[i].nome + ": " + (m.empty() ? "disparo recusado" : m));
    }
  }
  // None is told refused while one may still begin.
  if (started.empty() && may_still_run)
    return routing::_json(
        json{{"status", false},
             {"message", LOAD_SERVICE_LATE},
             {"pode_iniciar", true},
             {"errors", errors},
             {"skipped", skipped}},
        503);
  if (started.empty())
    return routing::_json(
        json{{"status", false}, {"message", loop.none_accepted}, {"errors", errors}, {"skipped", skipped}}, 502);
  // Partial success is still a success: with five clients and two refused, the message counts 3,
  // "errors" holds two entries and the status is 200. The top-level run id is the first accepted
  // client's, null if the service gave none; the others stand in "started".
  json answer{{"status", true},
              {"message", std::string(loop.prefix) + std::to_string(started.size()) + " cliente(s)."},
              {"id_execucao", started[0]["id_execucao"]},
              {"task", task},
              {"base", "Todos"}};
  // Runs before the lists are added because ordered_json keeps insertion order: the period keys
  // therefore come out ahead of "started", "errors" and "skipped".
  period_keys(answer);
  answer["started"] = started;
  answer["errors"] = errors;
  answer["skipped"] = skipped;
  return routing::_json(answer, 200);
}

// The client of a single dispatch, or the 409 that refuses it.
std::variant<ManualClient, http::Response> single_client(const std::string& base, bool require_pbf) {
  ManualClient c = manual_client_info(base);
  // The check returns a reason when the client is refused and nothing when it is fit. With
  // require_pbf the client must also pass the check's PBF conditions.
  if (auto why = validate_manual_client(c, require_pbf)) return refusal(*why, 409);
  return c;
}

// Turns exceptions of a branch into JSON refusals, so that start_manual_load still gets an answer
// to audit. Bad input (std::invalid_argument) becomes 400 with its own text, any other standard
// exception 500 with the prefix in front.
template <class F>
http::Response guarded(const std::string& prefix, F&& work) {
  // std::invalid_argument derives from std::exception, so its handler has to come first; the other
  // way round, bad input would be answered as 500.
  try {
    return work();
  } catch (const std::invalid_argument& e) {
    return refusal(e.what(), 400);
  } catch (const std::exception& e) {
    // The second argument is the prefix without its trailing colon and blank: "Erro ao iniciar
    // disparo manual PBF: " is passed as "Erro ao iniciar disparo manual PBF".
    return refusal(prefix + run_failure_text(e, prefix.substr(0, prefix.find_last_not_of(": ") + 1)), 500);
  }
}

// Serves both indicator tasks, which share one service path and differ in the report. Quad, report
// and paging are checked before any client is looked up, so a bad value is a 400 and nothing is
// sent.
http::Response indicator_branch(const json& values, const std::string& task, const std::string& base, bool clear_log) {
  const std::string quad = settings::valid_quad(trimmed(values.value("quad", json(""))));
  if (quad.empty()) return refusal("Quadrimestre invalido.", 400);
  // Without a report, tarnel_360 takes "fiscal" and orvalis360 takes "all". For tarnel_360 a given
  // report is overwritten with "fiscal" rather than refused, while orvalis360 refuses the fiscal
  // names, so the two tasks cannot stand in for each other.
  std::string report = absent(values, "report") ? (task == "tarnel_360" ? "fiscal" : "all")
                                                : lower(trimmed(values["report"]));
  if (task == "tarnel_360") report = "fiscal";
  else if (report == "fiscal" || report == "tarnel_360" || report == "resumo_fiscal")
    return refusal("O relatorio Fiscal exige task=tarnel_360.", 400);
  const bool force = conn_bool(values.value("force_full_quad", json(false)));
  // Limit and timeout are forwarded as they were received, null when not given; the paging check
  // below does not alter them.
  const json limit = values.contains("limit") ? values["limit"] : json(nullptr);
  const json timeout = values.contains("timeout") ? values["timeout"] : json(nullptr);
  // A page size or timeout that is no number is refused before any client's load is asked for.
  try {
    // Called only for its exception; the result is dropped.
    indicators::manual_paging(values, {}, indicators::MANUAL_TIMEOUT_MIN);
  } catch (const std::invalid_argument& e) {
    return refusal(e.what(), 400);
  }
  // Two bases travel in one request: sent_base selects the client to load, record_base the one
  // whose earlier log entries are meant by the clear flag. They are equal in the loop, but a
  // single dispatch sends the base as requested beside the base of the client found.
  auto request = [&](const std::string& sent_base, const std::string& record_base, bool clear) {
    return json{{"action", "gerar_indicador"}, {"base", sent_base}, {"quad", quad}, {"report", report},
                {"force_full_quad", force}, {"clear_previous_quorvel_log", clear},
                {"clear_previous_quorvel_base", record_base}, {"limit", limit}, {"timeout", timeout}};
  };
  if (all_clients(base)) {
    return dispatch_all(
        {"Nenhum cliente apto para disparo manual.", "Nenhum cliente teve a carga aceita pelo serviço dedicado.",
         "Carga enfileirada no serviço dedicado para "},
        false,
        [&](const ManualClient& c, bool first) {
          return quorvel_forward_load_service("/orvalis360/carga-agendada", request(c.base, c.base, first && clear_log));
        },
        [&](json& a) {
          // The indicator summary names its task and period before the run id.
          const json run_id = a["id_execucao"];
          // Assigning to an existing key of an ordered_json keeps its old position. Erasing and
          // setting again moves these keys to the end in the order written here, and the run id is
          // copied beforehand because the erase destroys it.
          a.erase("id_execucao");
          a.erase("task");
          a.erase("base");
          a["task"] = task;
          a["base"] = "Todos";
          a["quad"] = quad;
          a["report"] = report;
          a["id_execucao"] = run_id;
        },
        task);
  }
  ManualClient c;
  // An exception while the client is looked up is answered as 409 here, like a client that fails
  // the check, not as the 500 that guarded gives in the other tasks.
  try {
    auto chosen = single_client(base, false);
    if (auto* r = std::get_if<http::Response>(&chosen)) return std::move(*r);
    c = std::get<ManualClient>(chosen);
  } catch (const std::exception& e) {
    return refusal(run_failure_text(e, "Cliente do disparo recusado"), 409);
  }
  return reply(quorvel_forward_load_service("/orvalis360/carga-agendada", request(base, c.base, clear_log)));
}

// The wait of a call to the load service: 30 s, or the request's time left
// less a second (half of it when that is shorter), whichever is shorter.
std::chrono::milliseconds forward_wait() {
  std::chrono::milliseconds wait = std::chrono::seconds(30);
  if (const auto left = db::wait_left()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    // With 60 s left the wait stays 30 s; with 10 s left it is 9 s; with 1.2 s left half is
    // shorter than a second, so it is 600 ms. The reserve leaves the request time to write its own
    // answer. No time left gives zero or less, which the caller must test for.
    wait = std::min(wait, ms - std::min<std::chrono::milliseconds>(std::chrono::seconds(1), ms / 2));
  }
  return wait;
}

}  // namespace

std::string load_service_unavailable(const std::string& url) {
  const size_t scheme_end = url.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
  std::string host = scheme_end == std::string::npos ? url : url.substr(scheme_end + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  // User information is cut off before the port is looked for, as it may contain a colon of its
  // own that would be taken for the port's.
  host = host.substr(host.find('@') == std::string::npos ? 0 : host.find('@') + 1);
  // an IPv6 address is bracketed: its colons are not the port's
  const size_t colon = host.find(':', host.empty() || host[0] != '[' ? 0 : host.find(']'));
  std::string port = colon == std::string::npos ? "" : host.substr(colon + 1);
  // Text after the colon that is not purely digits is treated like a missing port, and the
  // scheme's default is shown.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    port = scheme == "https" ? "443" : "80";
  return "Serviço de cargas indisponível. Verifique o serviço local na porta " + port + ".";
}

// Most failures come back as a Forwarded with status 503 or the service's own status, not as an
// exception. The exception to this is a successful answer whose body is not valid JSON: the parse
// error goes to the caller.
Forwarded quorvel_forward_load_service(const std::string& path, const json& payload) {
  const char* raw = std::getenv("ORVALIS_CARGA_API_URL");
  const std::string url = trimmed(json(raw ? raw : ""));
  const size_t scheme_end = url.find("://");
  std::string scheme, host;
  // A scheme of at least one character is required, so "host:9000" and "://host" both count as not
  // configured.
  if (scheme_end != std::string::npos && scheme_end > 0) {
    scheme = url.substr(0, scheme_end);
    const std::string rest = url.substr(scheme_end + 3);
    host = rest.substr(0, rest.find_first_of("/?#"));
  }
  if (scheme.empty() || host.empty()) return {503, json{{"status", false}, {"message", LOAD_SERVICE_NOT_CONFIGURED}}};
  http_client::Request req;
  req.method = "POST";
  req.url = scheme + "://" + host + path;
  // With the replace handler, invalid UTF-8 in a value becomes the replacement character; the
  // default handler would throw and no load would be asked for.
  req.body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {std::string(indicators::CARGA_TOKEN_HEADER), indicators::carga_service_token()}};
  // The call ends before the request that makes it: 30 s at most, a moment
  // short of the request's deadline.
  const auto wait = forward_wait();
  // Returns before anything is sent, so may_still_run stays false: no load can begin from this
  // call.
  if (wait <= std::chrono::milliseconds::zero())
    return {503, json{{"status", false}, {"message", load_service_unavailable(url)}}};
  req.timeout = wait;
  req.connect_timeout = wait;
  // The service gets the wait twice, as a length in milliseconds here and as a moment below. The
  // length alone would not show how long the request had lain unread.
  req.headers.emplace_back(std::string(CALLER_WAIT_HEADER), std::to_string(wait.count()));
  // The moment this call gives up: a service that reads the request later
  // begins nothing of it.
  req.headers.emplace_back(std::string(CALLER_DEADLINE_HEADER),
                           caller_deadline_value(std::chrono::steady_clock::now() + wait));
  http_client::Response res;
  try {
    res = http_client::send(req);
  } catch (const http_client::Error& e) {
    // Sent, and unanswered in time: the service may still take it up.
    if (e.delivered() && e.timed_out())
      return {503, json{{"status", false}, {"message", LOAD_SERVICE_LATE}, {"pode_iniciar", true}}, true};
    // Reached when the request was not delivered, or failed in a way other than a timeout. The
    // result is a plain refusal without "pode_iniciar"; the cause goes into "detail".
    const std::string unavailable = load_service_unavailable(url);
    return {503, json{{"status", false}, {"message", unavailable}, {"detail", run_failure_text(e, unavailable)}}};
  }
  Forwarded f;
  // A response without a status code is given one, 200 or 502, so that accepted and the audit
  // record have a number to work with.
  f.status = res.status ? static_cast<int>(res.status) : (res.ok() ? 200 : 502);
  const std::string body = res.body;
  if (res.ok()) {
    // Parsed strictly: a success that cannot be read is not passed off as an accepted load. In
    // dispatch_all the parse error counts against that client alone.
    f.body = body.empty() ? json::object() : quorvel::json::parse_or_throw(body);
    return f;
  }
  if (body.empty()) {
    f.body = json::object();
  } else {
    // An error page in plain text or HTML is wrapped as a refusal with the text as its message, so
    // the caller still gets the status and a JSON object.
    try {
      f.body = quorvel::json::parse_or_throw(body);
    } catch (...) {
      f.body = json{{"status", false}, {"message", body}};
    }
  }
  return f;
}

http::Response quorvel_cargas_index(http::Request& request) {
  const json context = routing::_api_context(request);
  // Tested before the payload is built, so a refused caller costs no reading of the board.
  if (!global_admin(context)) return refusal("Acesso não autorizado.", 403);
  http::Response r = routing::_json(quorvel_payload(), 200);
  // The payload shows runs in progress; a stored copy would keep showing a load as running after
  // it has ended.
  r.header("Cache-Control", "no-store, no-cache, must-revalidate");
  return r;
}

http::Response quorvel_cargas_config(http::Request& request) {
  const json context = routing::_api_context(request);
  if (!global_admin(context)) return refusal("Acesso não autorizado.", 403);
  const json values = routing::_request_values(request);
  // The token check comes after the values are read, which it needs, and before anything is
  // stored.
  routing::require_csrf_token(request, values);
  return save_load_period(context, trimmed(values.value("key", json(nullptr))),
                          trimmed(values.value("value", json(nullptr))), auth::client_ip(request));
}

http::Response save_load_period(const json& context, const std::string& key, const std::string& value,
                                const std::string& ip) {
  std::string stored, message;
  if (key == "current_quad") {
    // The validator returns the form to keep, or "" for an invalid value. That returned form, not
    // the caller's text, is what gets stored, audited and sent back.
    stored = settings::valid_quad(value);
    if (stored.empty()) return refusal("Quadrimestre invalido.", 400);
    settings::set_config_value(settings::CURRENT_QUAD_KEY, stored);
    message = "Quadrimestre atual salvo.";
  } else if (key == "current_vigencia") {
    stored = settings::valid_vigencia(value);
    if (stored.empty()) return refusal("Vigência inválida.", 400);
    settings::set_config_value(settings::CURRENT_VIGENCIA_KEY, stored);
    message = "Vigência atual salva.";
  } else {
    return refusal("Configuração inválida.", 400);
  }
  // Written after the setting is stored, so a refused key or value leaves no record of a change.
  audit(ip, context, "carga_periodo", key + "=" + stored);
  return routing::_json(json{{"status", true}, {"message", message}, {"key", key}, {"value", stored}}, 200);
}

http::Response quorvel_cargas_manual(http::Request& request) {
  const json context = routing::_api_context(request);
  // The access and token checks belong here because start_manual_load makes neither; another
  // caller of it has to make sure of the access itself.
  if (!global_admin(context)) return refusal("Acesso nao autorizado.", 403);
  const json values = routing::_request_values(request);
  routing::require_csrf_token(request, values);
  return start_manual_load(context, values, auth::client_ip(request));
}

http::Response start_manual_load(const json& context, const json& values, const std::string& ip, ManualLog log) {
  const bool clear_log = log == ManualLog::clear_earlier;
  // Runs that went silent are closed before the check, as a load's start does.
  quorvel_mark_stale_running(QUORVEL_RUNNING_STALE_AFTER_SECONDS, true);
  // Read after the stale runs are closed; in the opposite order a run about to be closed could
  // still refuse this load.
  const ManualBlock block = quorvel_manual_block_state();
  if (block.blocked) {
    return routing::_json(
        json{{"status", false},
             {"message", block.message.empty()
                             ? "Aguarde a carga em andamento terminar antes de iniciar uma carga manual."
                             : block.message},
             {"manual_blocked", true}},
        409);
  }
  // A missing task means orvalis360, while an unknown one is refused at the end of the chain. Task
  // names are compared in lower case.
  const std::string task = absent(values, "task") ? "orvalis360" : lower(trimmed(values["task"]));
  const std::string base = absent(values, "base") ? "" : trimmed(values["base"]);
  http::Response answer;
  if (task == "tarnel_360" || task == "orvalis360") {
    answer = indicator_branch(values, task, base, clear_log);
  } else if (task == "lotacoes_ativas") {
    answer = guarded("Erro ao iniciar lotações ativas: ", [&]() -> http::Response {
      if (all_clients(base))
        return reply(quorvel_forward_load_service("/quorvel/lotacoes-ativas-manual",
                                                  json{{"base", "Todos"}, {"clear_previous_quorvel_log", clear_log}}));
      auto chosen = single_client(base, false);
      if (auto* r = std::get_if<http::Response>(&chosen)) return std::move(*r);
      return reply(quorvel_forward_load_service(
          "/quorvel/lotacoes-ativas-manual",
          json{{"base", std::get<ManualClient>(chosen).base}, {"clear_previous_quorvel_log", clear_log}}));
    });
  } else if (task == "producao") {
    const std::string year_digits = absent(values, "year") ? "" : digits(trimmed(values["year"]));
    long long year = local_year();
    try {
      // A number too large for long long makes std::stoll throw; the catch then leaves the local
      // year in place. The empty case is tested first because stoll would throw on it as well.
      if (!year_digits.empty()) year = std::stoll(year_digits);
    } catch (...) {
    }
    const long long limit = producao_limit(values.value("limit", json(nullptr)));
    answer = guarded("Erro ao iniciar disparo manual de produção: ", [&]() -> http::Response {
      // Year and limit are fixed before the loop, so all clients of one dispatch load the same
      // year, even across midnight on New Year's Eve.
      auto request_for = [&](const ManualClient& c, bool clear) {
        return json{{"base", c.base}, {"year", year}, {"limit", limit}, {"clear_previous_quorvel_log", clear}};
      };
      if (all_clients(base)) {
        return dispatch_all({"Nenhum cliente apto para disparo manual de producao.",
                             "Nenhuma carga de producao foi aceita pelo serviço dedicado.",
                             "Carga de produção enfileirada no serviço dedicado para "},
                            false,
                            [&](const ManualClient& c, bool first) {
                              return quorvel_forward_load_service("/quorvel/producao-manual", request_for(c, first && clear_log));
                            },
                            [&](json& a) { a["year"] = year; }, "producao");
      }
      auto chosen = single_client(base, false);
      if (auto* r = std::get_if<http::Response>(&chosen)) return std::move(*r);
      return reply(quorvel_forward_load_service("/quorvel/producao-manual",
                                                request_for(std::get<ManualClient>(chosen), clear_log)));
    });
  } else if (task == "pbf_saude") {
    std::string vigencia = absent(values, "vigencia") ? "" : digits(trimmed(values["vigencia"]));
    // The stored period is the fallback only when the request has no digits. It passes through the
    // same six-digit test below, so an unusable setting is refused too.
    if (vigencia.empty()) vigencia = settings::current_vigencia();
    if (vigencia.size() != 6 || vigencia == "000000") return refusal("Vigência inválida para PBF.", 400);
    // The default is given only for an absent limit, 0 and "" included; pbf_limit is applied to
    // the default and to a given value alike.
    const long long limit = pbf_limit(absent(values, "limit") ? json(50000) : values["limit"]);
    answer = guarded("Erro ao iniciar disparo manual PBF: ", [&]() -> http::Response {
      auto request_for = [&](const ManualClient& c, bool clear) {
        return json{{"base", c.base}, {"vigencia", vigencia}, {"limit", limit}, {"clear_previous_quorvel_log", clear}};
      };
      if (all_clients(base)) {
        // The true argument narrows the list to clients that are fit for PBF; the single dispatch
        // below asks for the same check.
        return dispatch_all({"Nenhum cliente apto para disparo manual PBF.",
                             "Nenhuma carga PBF foi aceita pelo serviço dedicado.",
                             "Carga PBF enfileirada no serviço dedicado para "},
                            true,
                            [&](const ManualClient& c, bool first) {
                              return quorvel_forward_load_service("/quorvel/pbf-manual", request_for(c, first && clear_log));
                            },
                            [&](json& a) { a["vigencia"] = vigencia; }, "pbf_saude");
      }
      auto chosen = single_client(base, true);
      if (auto* r = std::get_if<http::Response>(&chosen)) return std::move(*r);
      return reply(quorvel_forward_load_service("/quorvel/pbf-manual", request_for(std::get<ManualClient>(chosen), clear_log)));
    });
  } else {
    return refusal("Carga inválida para disparo manual.", 400);
  }
  audit(ip, context, "carga_manual", task + " " + (base.empty() ? "-" : base) + " -> HTTP " + std::to_string(answer.status));
  return answer;
}

// The keys are the handler names the route table looks up. std::less<> allows a lookup by
// string_view or literal without building a std::string.
std::map<std::string, http::Handler, std::less<>> load_tracking_handlers() {
  return {{"quorvel_cargas_index", quorvel_cargas_index},
          {"quorvel_cargas_config", quorvel_cargas_config},
          {"quorvel_cargas_manual", quorvel_cargas_manual},
          {"quorvel_cargas_truncate", quorvel_cargas_truncate}};
}

}  // namespace quorvel::loads
