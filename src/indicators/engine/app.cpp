/*
 * Assembles the engine's HTTP application and the process-wide settings behind it.
 * build_engine_app reads the settings once, publishes them under a lock for callers outside the
 * application, and gives the same immutable snapshot to the health route, the cross-origin
 * middleware and the request handler. A load request passes the mode check, JSON decoding, team
 * scope and scheduled-load check, in that order, before the host's handler sees it. The manual
 * pool takes its size from the published settings on first use, so the application has to be built
 * before that.
 */
#include "indicators/engine/app.hpp"
#include "indicators/engine/team_profiles.hpp"

#include <algorithm>
#include <limits>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/user_error.hpp"
#include "config/installation.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/engine/guards.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

namespace {

using ascii::trim;
using ascii::lower;

// An environment value, none when absent or empty.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // Blanks are not trimmed here: a value of spaces counts as present and is then refused by the
  // numeric conversions.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Accepts a number only when it fills the trimmed text: " 30 " gives 30, while "30s" stops after
// two of three characters and throws.
long long whole(const std::string& name, const std::string& text) {
  std::string t = trim(text);
  size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(t, &used);
  } catch (...) {
    // Overflow and text without digits both land here; zero characters used can never equal the
    // length of a non-empty text, so the check below refuses them.
    used = 0;
  }
  if (t.empty() || used != t.size()) throw common::InvalidValue(name + " deve ser um numero inteiro.");
  return n;
}

// Prints the level name in capitals for the custom flag of the logger's pattern, so info comes out
// as INFO. spdlog clones formatters, hence clone().
class UpperLevel : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto sv = spdlog::level::to_string_view(msg.level);
    std::string s(sv.data(), sv.size());
    if (s == "warn") s = "warning";
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    dest.append(s.data(), s.data() + s.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

// Guards the pointer only. The settings it points to are const, so a reader copies the pointer
// under the lock and then reads without it.
std::mutex g_settings_lock;
// Starts with default settings, so a reader that comes before the first build gets a valid object
// instead of null.
std::shared_ptr<const EngineSettings> g_settings = std::make_shared<EngineSettings>();

// Compares the whole text exactly: scheme, port, letter case and a trailing slash all have to
// match the configured entry.
bool origin_allowed(const EngineSettings& s, std::string_view origin) {
  return std::find(s.cors_origins.begin(), s.cors_origins.end(), origin) != s.cors_origins.end();
}

// Answers the preflight of a listed origin itself, without calling next. Other requests go on, and
// a listed origin gets the headers added to whatever answer comes back; for an unlisted one the
// answer passes through unchanged.
http::Middleware cors_middleware(std::shared_ptr<const EngineSettings> settings) {
  return [settings](http::Request& request, const http::Next& next) {
    auto origin = request.header("origin");
    const bool allowed = origin && origin_allowed(*settings, *origin);
    if (allowed && request.method == "OPTIONS" && request.header("access-control-request-method")) {
      auto r = http::Response::empty(200);
      // The origin is echoed because browsers do not accept a wildcard together with credentials.
      r.header("Access-Control-Allow-Origin", std::string(*origin));
      r.header("Access-Control-Allow-Credentials", "true");
      r.header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      r.header("Access-Control-Allow-Headers",
               std::string(request.header("access-control-request-headers").value_or("Content-Type")));
      // The answer differs by origin, so a shared cache must not reuse one origin's copy for
      // another.
      r.header("Vary", "Origin");
      return r;
    }
    auto response = next(request);
    if (allowed) {
      response.header("Access-Control-Allow-Origin", std::string(*origin));
      response.header("Access-Control-Allow-Credentials", "true");
      response.headers.add("Vary", "Origin");
    }
    return response;
  };
}

// Stays at status true even when the scheduler cannot be queried; that failure is reported inside
// carga_scheduler only.
http::Response health(const EngineSettings& s, const EngineOptions& options) {
  ordered_json out = {{"status", true}, {"mode", s.app_mode}};
  if (indicators::is_scheduler_mode(s.app_mode)) {
    try {
      // Thrown so that a host without the callback gives the same "not running" answer as a
      // callback that fails.
      if (!options.carga_scheduler_status) throw std::runtime_error("status do agendador nao configurado");
      out["carga_scheduler"] = options.carga_scheduler_status();
    } catch (const std::exception& e) {
      out["carga_scheduler"] = {{"running", false},
                                {"message", std::string("Falha ao verificar agendador automatico: ") + e.what()}};
    }
  }
  return http::Response::json(out);
}

http::Response engine_request(const EngineSettings& s, const EngineOptions& options, http::Request& request) {
  // Each request gets its own engine state (team scope, profile snapshot),
  // restored on every exit path.
  indicators::RequestScope scope;
  // The mode refusal comes before the body is decoded, so a route closed in this mode answers the
  // same whatever was sent.
  if (auto refusal = indicators::mode_rejection_response(request, s.app_mode)) return *refusal;
  auto body = request.json_body();
  // Valid JSON that is not an object, such as [1], is refused like broken JSON; the steps below
  // look values up by key.
  if (!body || !body->is_object()) {
    logger()->error("\u274c Falha ao parsear JSON");
    return http::Response::json({{"error", "Parâmetros inválidos"}}, 400);
  }
  logger()->info("\U0001F4E5 Requisição recebida em /orvalis360: {}", json::dumps(redacted_request_log(*body)));
  indicators::set_team_scope(indicators::normalize_team_scope_payload(*body));
  if (indicators::is_scheduler_route(request)) {
    if (auto text = indicators::scheduler_payload_rejection(*body))
      return http::Response::json({{"status", false}, {"message", *text}}, 400);
  }
  // Tested after the guards: a malformed body gets 400 even where no handler is set, and only an
  // acceptable request gets 501.
  if (!options.handler) return unavailable_action_response();
  return contexto_perfis_requisicao(options.handler)(request, *body);
}

}  // namespace

// The static is initialised once, even with concurrent first calls, and an already registered
// "orvalis" logger is reused as it is configured.
std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> log = [] {
    if (auto existing = spdlog::get("orvalis")) return existing;
    auto l = std::make_shared<spdlog::logger>("orvalis", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be added before set_pattern, which compiles the pattern and must already
    // know what %* means.
    formatter->add_flag<UpperLevel>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %v");
    l->set_formatter(std::move(formatter));
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    try {
      spdlog::register_logger(l);
    } catch (const spdlog::spdlog_ex&) {
      // A logger of that name was registered meanwhile; this one still writes to standard error.
    }
    return l;
  }();
  return log;
}

// " Public " resolves to "public". Only a null pointer skips the lookup: a variable set to nothing
// fails to match the list and takes the logged fallback.
std::string resolve_app_mode(const char* env_value_text, std::string_view host_mode) {
  if (!env_value_text) return std::string(host_mode);
  std::string mode = lower(trim(env_value_text));
  static const char* known[] = {"public", "site", "scheduler", "carga"};
  if (std::find(std::begin(known), std::end(known), mode) == std::end(known)) {
    logger()->warn("ORVALIS_APP_MODE desconhecido ({}); usando o modo do servico: {}", mode, host_mode);
    return std::string(host_mode);
  }
  return mode;
}

ordered_json db_local_from(const ordered_json& db_vars) {
  // A missing key, a JSON null and a db_vars that is no object all read as null, so the defaults
  // below cover the three cases alike. contains() must come first, since indexing a const object
  // needs an existing key.
  auto get = [&](const char* key) -> ordered_json {
    return db_vars.is_object() && db_vars.contains(key) ? db_vars[key] : ordered_json(nullptr);
  };
  ordered_json port = get("dbport");
  long long port_number = 5432;
  if (!port.is_null()) {
    // Both 5432 and "5432" are accepted; a fraction or a flag throws.
    if (port.is_number_integer()) port_number = port.get<long long>();
    else if (port.is_string()) port_number = whole("dbport", port.get<std::string>());
    else throw common::InvalidValue("dbport deve ser um numero inteiro.");
  }
  ordered_json host = get("dbhost"), sslmode = get("sslmode");
  return {{"host", host.is_null() ? ordered_json("localhost") : host},
          {"port", port_number},
          {"dbname", get("dbname")},
          {"user", get("dbuser")},
          {"password", get("dbpass")},
          {"sslmode", sslmode.is_null() ? ordered_json("prefer") : sslmode}};
}

// A malformed number throws out of here, which stops build_engine_app before it replaces the
// published settings.
EngineSettings read_engine_settings(std::string_view host_mode, const ordered_json& db_vars) {
  EngineSettings s;
  s.app_mode = resolve_app_mode(std::getenv("ORVALIS_APP_MODE"), host_mode);
  const char* url = std::getenv("ORVALIS_CARGA_API_URL");
  // Only an absent variable takes the default; one set to an empty text leaves the address empty.
  s.carga_agendada_api_url = url ? url : "http://127.0.0.1:8101/orvalis360/carga-agendada";
  if (auto v = env_value("ORVALIS_CARGA_MANUAL_TIMEOUT")) s.carga_manual_default_timeout = whole("ORVALIS_CARGA_MANUAL_TIMEOUT", *v);
  if (auto v = env_value("ORVALIS_CARGA_MANUAL_SLEEP")) {
    std::string t = trim(*v);
    size_t used = 0;
    try {
      s.carga_manual_sleep_seconds = std::stod(t, &used);
    } catch (...) {
      used = 0;
    }
    if (t.empty() || used != t.size()) throw common::InvalidValue("ORVALIS_CARGA_MANUAL_SLEEP deve ser um numero.");
  }
  if (auto v = env_value("ORVALIS_CARGA_MANUAL_WORKERS"))
    // At least one worker and no upper bound of its own (only what an int holds).
    s.carga_manual_workers = static_cast<int>(
        std::clamp<long long>(whole("ORVALIS_CARGA_MANUAL_WORKERS", *v), 1, std::numeric_limits<int>::max()));
  s.db_local = db_local_from(db_vars);
  if (auto v = env_value("ORVALIS_CORS_ORIGINS")) {
    size_t start = 0;
    // Splits at commas, and the piece without a following comma ends the loop. "a, ,*,b" gives a
    // and b, as blank pieces and the star are dropped.
    for (;;) {
      size_t comma = v->find(',', start);
      std::string o = trim(v->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!o.empty() && o != "*") s.cors_origins.push_back(o);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return s;
}

// Only what names the request (action, origin, report, base, quadrimestre,
// panel) and its page keys reach the log, as plain values: search terms,
// filters, documents and team lists never do.
ordered_json redacted_request_log(const ordered_json& body) {
  if (!body.is_object()) return ordered_json::object();
  // A list of what may be logged, not of what is hidden: a new body key stays out of the log until
  // it is added here.
  static const char* const kept[] = {"action", "origem", "report", "base",        "quad",  "painel", "page_cache",
                                     "limit",  "last_id", "uniqStarted", "start", "length", "draw"};
  ordered_json out = ordered_json::object();
  for (const char* k : kept) {
    auto it = body.find(k);
    if (it == body.end()) continue;
    // A structured value where a plain one belongs is shown by its kind only.
    if (it->is_structured()) out[k] = it->is_array() ? "[...]" : "{...}";
    else if (it->is_string() && it->get<std::string>().size() > 64) out[k] = it->get<std::string>().substr(0, 64) + "...";
    else out[k] = *it;
  }
  return out;
}

http::Response unavailable_action_response() {
  return http::Response::json(
      {{"status", false}, {"message", "Acao do motor de indicadores indisponivel nesta versao do servico."}}, 501);
}

std::unique_ptr<http::Application> build_engine_app(std::string_view host_mode, EngineOptions options) {
  logger();
  // Has to be read before options is moved from below.
  ordered_json db_vars = options.db_vars ? *options.db_vars : config::load_db_config();
  auto settings = std::make_shared<const EngineSettings>(read_engine_settings(host_mode, db_vars));
  {
    std::lock_guard lock(g_settings_lock);
    g_settings = settings;
  }
  auto opts = std::make_shared<const EngineOptions>(std::move(options));
  auto app = std::make_unique<http::Application>();
  // The routes outlive this function, so they capture shared pointers by value; an application
  // keeps its own settings even if another is built later.
  app->router().get("/health", [settings, opts](http::Request&) { return health(*settings, *opts); }, "health");
  if (opts->cors) app->use(cors_middleware(settings));
  // Refusals raised inside the engine (an invalid base) keep the framework's {"detail": ...} form.
  app->on_refusal([](const http::Request& request, const http::Refusal& refusal) {
    // Matched by the exact message text, so rewording it where it is raised changes the form of
    // this answer.
    if (refusal.status() == 400 && std::string_view(refusal.what()) == "Base inválida")
      return http::Response::json({{"detail", refusal.what()}}, 400);
    return http::default_refusal_response(request, refusal);
  });
  auto handler = [settings, opts](http::Request& request) { return engine_request(*settings, *opts, request); };
  app->router().post("/orvalis360", handler, "orvalis360");
  app->router().post("/orvalis360/carga-agendada", handler, "orvalis360_carga_agendada");
  // The same routes written with trailing slashes.
  auto slashes = [handler](http::Request& request) {
    // Only slashes may follow the route: an empty rest or "/" passes, anything else is not found.
    if (request.path_param("rest").find_first_not_of('/') != std::string::npos) throw http::NotFound();
    return handler(request);
  };
  app->router().post("/orvalis360/{rest:path}", [slashes](http::Request& request) {
    std::string rest = request.path_param("rest");
    // Cuts the name so that only the remainder is checked: "carga-agendada/" leaves "/" and
    // passes, "carga-agendada2" leaves "2" and is not found.
    if (rest.rfind("carga-agendada", 0) == 0) {
      request.path_params.add("rest", rest.substr(std::string("carga-agendada").size()));
    }
    return slashes(request);
  });
  logger()->info("Motor de indicadores pronto no modo {}", settings->app_mode);
  return app;
}

std::shared_ptr<const EngineSettings> engine_settings() {
  std::lock_guard lock(g_settings_lock);
  return g_settings;
}

// The size is fixed at the first call. Building the application again does not resize the pool,
// and a call before any build gets the default of one worker.
worker_pool::Pool& manual_generation_executor() {
  static worker_pool::Pool pool(static_cast<std::size_t>(std::max(1, engine_settings()->carga_manual_workers)),
                                "orvalis-man");
  return pool;
}

}  // namespace quorvel::indicators
