/*
 * Turns the name the executable was started under into a role and runs that role to its exit
 * status. run_main sets process-wide hooks, finds the role, answers the installation check and
 * hands over to the role's own function; exceptions from that work end there as a message and
 * status 1. prepare_paths has to come before a role's service work, because it sets the
 * environment and fixes the paths. The work itself sits behind the Services callbacks, which
 * default_services fills and a caller may replace.
 */
#include "entry/roles.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "auth/client_address.hpp"
#include "auth/shared_closes.hpp"
#include "config/bootstrap.hpp"
#include "config/installation.hpp"
#include "entry/manual_load_hooks.hpp"
#include "entry/migrate_only.hpp"
#include "entry/pbf_pipeline.hpp"
#include "entry/production_store.hpp"
#include "entry/options.hpp"
#include "entry/orvalis_geral_port.hpp"
#include "entry/program_failure.hpp"
#include "entry/schema_plan.hpp"
#include "entry/web_app.hpp"
#include "loads/runners/lotacoes_pass.hpp"
#include "loads/runners/task_runner.hpp"
#include "loads/scheduler/orvalis_scheduler.hpp"
#include "loads/service/load_service.hpp"
#include "loads/service/worker.hpp"
#include "messaging/runtime/worker.hpp"
#include "pec/shared_silences.hpp"
#include "platform/ascii.hpp"
#include "setup/setup_code.hpp"
#include "setup/status.hpp"
#include "web/shell/task_deadlines.hpp"

namespace quorvel::entry {

namespace fs = std::filesystem;
using config::env_nonempty;
using config::env_value;

namespace {

// Flushed at once, so the text is seen even when the stream is a pipe or file and the process then
// waits or serves for a long time.
void emit(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void say(const std::string& line) { emit(stdout, line + "\n"); }

// A whole-number setting (a mirrored name filled by the bootstrap), at least `least`.
long long int_setting(const char* name, long long fallback, long long least) {
  const auto v = env_value(name);
  const auto n = v ? config::parse_int(*v) : std::nullopt;
  // Unset or unreadable text gives the fallback, and the floor is applied last, to the fallback
  // too. With fallback 60 and least 1, "abc" gives 60, "-5" gives 1 and "90" gives 90.
  return std::max(n.value_or(fallback), least);
}

}  // namespace

void apply_http_limits(http::ServeOptions& serve) {
  serve.request_read_timeout = std::chrono::seconds(int_setting("QUORVEL_REQUEST_READ_TIMEOUT_S", 60, 1));
  serve.max_connections = static_cast<std::size_t>(int_setting("QUORVEL_HTTP_MAX_CONNECTIONS", 16384, 1));
  serve.max_connections_per_peer =
      static_cast<std::size_t>(int_setting("QUORVEL_HTTP_MAX_CONNECTIONS_PER_PEER", 512, 1));
  // Behind the reverse proxy every connection comes from the proxy.
  serve.uncapped_peer = [](std::string_view peer) { return auth::trusted_proxy_without_store(peer); };
}

namespace {

std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The file name without its last extension ("a/b.old.exe" -> "b.old").
std::string file_stem(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A dot at the front or at the very end starts no extension, so ".tool" and "tool." keep their
  // whole name.
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) name.resize(dot);
  return name;
}

}  // namespace

// --- roles ------------------------------------------------------------------------

const std::map<std::string, std::string>& service_names() {
  // Keys must be lower case and without extension, since service_name looks them up in that form.
  // A new role needs its branch in run_main as well.
  static const std::map<std::string, std::string> names{
      {"quorvel-web", ROLE_WEB},
      {"quorvel_web", ROLE_WEB},
      {"quorvel-carga", ROLE_CARGA},
      {"quorvel-whatsapp", ROLE_WHATSAPP},
      {"quorvel-carga-scheduler", ROLE_CARGA_SCHEDULER},
      {"quorvel-orvalis-scheduler", ROLE_ORVALIS_SCHEDULER},
      {"quorvel-pbf-scheduler", ROLE_PBF_SCHEDULER},
      {"quorvel-producao-scheduler", ROLE_PRODUCAO_SCHEDULER},
  };
  return names;
}

std::string service_name(const std::optional<std::string>& executable) {
  // A missing or empty name falls back to the program of the command line.
  // "/opt/q/Quorvel-Web.exe" is cut to "Quorvel-Web", lowered to "quorvel-web" and found as
  // ROLE_WEB.
  const std::string program = executable && !executable->empty() ? *executable : config::command_line_program();
  const std::string stem = unicode_lower(file_stem(program));
  auto it = service_names().find(stem);
  if (it == service_names().end()) throw UnknownServiceError("Executavel de servico desconhecido: " + stem);
  return it->second;
}

// --- paths and the initial setup ----------------------------------------------------

std::optional<fs::path> packaged_app_dir() { return config::packaged_app_dir(); }

// The packaged directory wins, even over the environment variable. With neither, the base is two
// levels above the program's own directory: "/srv/q/build/bin/web" gives "/srv/q".
fs::path base_dir() {
  if (auto app = packaged_app_dir()) return *app;
  if (auto v = env_nonempty("QUORVEL_V2_APP_BASE_DIR")) return config::resolve_path(config::expand_user(*v));
  return config::resolve_path(config::program_file()).parent_path().parent_path().parent_path();
}

// Call it before the role starts any thread, since setenv is not safe while another thread reads
// the environment. Both variables are overwritten with the resolved base before the bootstrap
// runs, so it finds them already set.
fs::path prepare_paths() {
  const fs::path base = base_dir();
  ::setenv("QUORVEL_V2_APP_BASE_DIR", base.c_str(), 1);
  ::setenv("QUORVEL_APP_BASE_DIR", base.c_str(), 1);
  config::bootstrap_v2_environment(base);
  config::paths();  // fixed now, on the main thread
  return base;
}

void wait_for_initial_setup(const std::string& service_name, std::chrono::milliseconds interval) {
  wait_for_initial_setup(service_name, packaged_app_dir().has_value(), interval);
}

// Blocks until the database configuration file exists, polling at `interval` with no time limit.
// It returns at once for an unpackaged program, when the waiting is switched off, when no path is
// configured or when the file is already there. Only the file's presence is tested, not what it
// holds.
void wait_for_initial_setup(const std::string& service_name, bool packaged, std::chrono::milliseconds interval) {
  if (!packaged) return;
  // Unset counts as "1", so waiting is the default. Case and outer spaces don't matter: " OFF "
  // switches it off, while any word outside the four below leaves it on.
  const std::string flag = ascii::lower(config::trim(env_value("QUORVEL_WAIT_FOR_INITIAL_SETUP").value_or("1")));
  if (flag == "0" || flag == "false" || flag == "no" || flag == "off") return;
  // The V2 name is preferred; the SV name is consulted only when V2 gives nothing.
  std::string chosen = env_nonempty("QUORVEL_V2_DB_CONFIG").value_or(env_nonempty("QUORVEL_SV_DB_CONFIG").value_or(""));
  chosen = config::trim(chosen);
  if (chosen.empty()) return;
  const fs::path path = config::expand_user(chosen);
  auto ready = [&] {
    std::error_code ec;
    // The error_code form doesn't throw, so a path that can't be examined yet, such as one in a
    // missing directory, counts as not ready and is tried again.
    return fs::is_regular_file(path, ec);
  };
  if (ready()) return;
  say("Aguardando configuracao inicial em " + path.string() + "...");
  while (!ready()) std::this_thread::sleep_for(interval);
  say("Configuracao inicial encontrada; iniciando " + service_name + ".");
}

// --- roles ------------------------------------------------------------------------

Services default_services() {
  Services s;
  s.serve = [](const http::ServeOptions& options, const http::AppFactory& factory) {
    return http::serve(options, factory);
  };
  s.web_app = [] { return entry::build_web_app(); };
  s.whatsapp = [] { return messaging::main(); };
  s.migrate_only = [] { return entry::migrate_only_main(); };
  s.announce_setup_code = [] {
    // Tested first, so that an installation already set up gets no new code.
    if (setup::installation_state() != setup::InstallState::setup_required) return;
    const std::string code = setup::issue_setup_code();
    emit(stderr, "Instalacao pendente: abra /setup neste computador, ou use o codigo de instalacao " + code +
                     " para concluir a instalacao de outro computador (gravado em " + setup::setup_code_path().string() +
                     ").\n");
  };
  // The adapters are registered before main_carga, so the loads find them from the start. The PBF
  // and production schedulers below are programs of their own and register just the one each
  // needs.
  s.carga = [](const http::ServeOptions& options) {
    install_manual_load_hooks();
    install_orvalis_geral();
    install_pbf_pipeline();
    install_production_store();
    return loads::main_carga(options);
  };
  s.carga_scheduler = [] {
    // The active-allocation pass runs inside the worker at the end of a cycle.
    loads::lotacoes_run_once() = [](const loads::LotacoesPass& pass) { return loads::run_lotacoes_pass(pass); };
    return loads::worker_main();
  };
  s.orvalis_scheduler = [](int argc, char** argv) { return loads::orvalis_scheduler_program(argc, argv); };
  s.pbf_scheduler = [](int argc, char** argv) {
    install_pbf_pipeline();
    return loads::pbf_scheduler_program(argc, argv);
  };
  s.producao_scheduler = [](int argc, char** argv) {
    install_production_store();
    return loads::producao_scheduler_program(argc, argv);
  };
  return s;
}

int web_main(const std::string& prog, const std::vector<std::string>& args, const Services& services) {
  // Asked alone by a supervisor (scripts/run) before it starts the program:
  // the longest the stop takes, in whole seconds. Kept out of the usage.
  const bool stop_seconds = args.size() == 1 && args[0] == "--stop-seconds";
  // The query flag is not passed to the parser; an empty list stands in, so the answer rests on
  // the defaults. It counts only as the sole argument: next to others it is parsed like any
  // option.
  auto parsed = parse_web_options(prog, stop_seconds ? std::vector<std::string>{} : args);
  if (auto* stop = std::get_if<OptionExit>(&parsed)) {
    emit(stdout, stop->out);
    emit(stderr, stop->err);
    return stop->status;
  }
  WebOptions options = std::get<WebOptions>(parsed);
  // Brings the count into range before it is used, so 0 becomes 1 and 40 becomes 16.
  options.workers = std::clamp(options.workers, 1, 16);
  http::ServeOptions serve;
  serve.host = options.host;
  serve.port = options.port;
  serve.log_level = options.log_level;
  serve.workers = options.workers;
  serve.access_log = false;
  apply_http_limits(serve);
  // Answered before prepare_paths, so asking sets no variables and starts no service. The bound is
  // reckoned from the filled ServeOptions, limits included, and rounded up: 12.2 seconds prints
  // 13, so the figure is not below the bound.
  if (stop_seconds) {
    // What a supervisor gives the stop before it counts the program as hung.
    const auto bound = std::chrono::ceil<std::chrono::seconds>(http::stop_bound(serve));
    emit(stdout, std::to_string(bound.count()) + "\n");
    return 0;
  }
  prepare_paths();
  // A migration ends the role here, before a setup code is announced or anything is shared with
  // workers.
  if (options.migrate_only) return services.migrate_only();

  // This callback may be left empty; migrate_only and serve are called unchecked, so a replacement
  // Services must fill them for this role.
  if (services.announce_setup_code) services.announce_setup_code();
  // Made before the workers are forked, so that every one of them (and one
  // started again) refuses a session another has closed without its database.
  auth::share_closes_with_workers();
  // So too for the clients' PECs one of them finds silent.
  pec::compartilhar_silencios_com_trabalhadores();
  return services.serve(serve, services.web_app);
}

int carga_main(const std::string& prog, const std::vector<std::string>& args, const Services& services) {
  auto parsed = parse_carga_options(prog, args);
  if (auto* stop = std::get_if<OptionExit>(&parsed)) {
    emit(stdout, stop->out);
    emit(stderr, stop->err);
    return stop->status;
  }
  // The parsed options live in `parsed`, and this reference is good until the function returns.
  // The mode is set before prepare_paths, so the bootstrap already finds it.
  const CargaOptions& options = std::get<CargaOptions>(parsed);
  ::setenv("ORVALIS_APP_MODE", "scheduler", 0);  // an existing value, even empty, stays
  prepare_paths();
  wait_for_initial_setup(ROLE_CARGA, services.setup_poll_interval);
  // Tested after the wait, so a Services without this callback reports it only once the setup file
  // is there.
  if (!services.carga) {
    emit(stderr, "Servico de carga indisponivel nesta versao.\n");
    return 1;
  }
  http::ServeOptions serve;
  serve.host = options.host;
  serve.port = options.port;
  serve.log_level = options.log_level;
  // Fixed, as CargaOptions offers no worker count.
  serve.workers = 1;
  apply_http_limits(serve);
  return services.carga(serve);
}

// Gets no arguments: words on the command line other than the lone installation check are ignored.
int whatsapp_main(const Services& services) {
  prepare_paths();
  wait_for_initial_setup(ROLE_WHATSAPP, services.setup_poll_interval);
  return services.whatsapp();
}

// Doesn't wait for the initial setup, unlike the load and WhatsApp services. An empty callback
// ends with status 1.
int carga_scheduler_main(const Services& services) {
  prepare_paths();
  const int status = services.carga_scheduler ? services.carga_scheduler() : 1;
  return status;
}

int run_main(int argc, char** argv, const Services& services) {
  const std::string program = argc > 0 && argv[0] ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Stays empty until service_name returns, which is how the last handler knows to say "Programa"
  // instead of a role.
  std::string role;
  try {
    // Inside the try, so a failure in these two steps is also reported and ends with status 1.
    use_schema_plan();
    web::carry_wait_deadlines_to_tasks();
    role = service_name(program);
    // The installation check of the three service roles. The schedulers
    // the load worker starts take their command line as it is: the load
    // worker ignores every word, the runners parse their own options.
    const bool service_role = role == ROLE_WEB || role == ROLE_CARGA || role == ROLE_WHATSAPP;
    // Answered before prepare_paths, so the check proves that the program starts and knows its
    // role, not that its configuration is good.
    if (service_role && args.size() == 1 && args[0] == "--preflight") {
      say(role + " ready");
      return 0;
    }
    // The usage line keeps the name as typed, without its directories: case and extension stay,
    // unlike in the role lookup.
    const std::string prog = fs::path(program.empty() ? config::command_line_program() : program).filename().string();
    if (role == ROLE_WEB) return web_main(prog, args, services);
    if (role == ROLE_CARGA) return carga_main(prog, args, services);
    if (role == ROLE_CARGA_SCHEDULER) return carga_scheduler_main(services);
    if (role == ROLE_ORVALIS_SCHEDULER) {
      prepare_paths();
      // The runner gets the untouched argc and argv, program name included.
      return services.orvalis_scheduler ? services.orvalis_scheduler(argc, argv) : 1;
    }
    if (role == ROLE_PBF_SCHEDULER || role == ROLE_PRODUCAO_SCHEDULER) {
      prepare_paths();
      const auto& runner = role == ROLE_PBF_SCHEDULER ? services.pbf_scheduler : services.producao_scheduler;
      return runner ? runner(argc, argv) : 1;
    }
    // WhatsApp is the one role left, since service_name throws for names outside its table. A role
    // added there without a branch above would end up here.
    return whatsapp_main(services);
  } catch (const UnknownServiceError& e) {
    // Handlers are tried in order, so this one stays ahead of the general one; an unknown name
    // then gets one plain line and no trace.
    emit(stderr, std::string(e.what()) + "\n");
    return 1;
  } catch (const std::exception& e) {
    // The program's own line: what ended and the cause a person can act on,
    // then the failure's text (or, of no known cause, its trace).
    tell_program_failure((role.empty() ? std::string("Programa") : role) + " encerrado", e);
    return 1;
  }
}

int run_main(int argc, char** argv) { return run_main(argc, argv, default_services()); }

}  // namespace quorvel::entry
