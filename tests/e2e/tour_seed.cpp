// The page tour's side of the browser test, on an own database made by
// web_e2e_seed (its configuration file given): a synthetic municipality on a
// PEC database of its own, with its Bolsa Família period and an empty
// reception queue, the client
// "exemplo" pointed at it, and every load a coordinator finds done when she
// first opens the system, each run as the load service runs it and recorded
// on the load tracking: the indicator panel (every report) and the
// production panel of the current quadrimestre, the Bolsa Família period,
// the production summary of the current year and the active allocations.
// A municipal administrator "gestora" registered by the global
// administrator may open every module page of the client.
// With "completo" the municipality is the complete one (every PEC table the
// system reads: agenda, reception queue, Bolsa Família, SIGTAP, analytics
// dimensions...), as the demonstration municipality is, and the client's
// e-SUS appointment tracking is on.
// Prints {"pec", "quad", "vigencia"} as one JSON line.
//
//   web_e2e_tour_seed <config> create [pessoas] [completo]
//   web_e2e_tour_seed <config> drop <pec>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/password_hash.hpp"
#include "common/text.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "entry/manual_load_hooks.hpp"
#include "entry/orvalis_geral_port.hpp"
#include "entry/pbf_pipeline.hpp"
#include "entry/production_store.hpp"
#include "entry/schema_plan.hpp"
#include "indicators/dispatch/dispatcher.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/manual/worker.hpp"
#include "loads/runners/orvalis_group.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/tracking/schema.hpp"
#include "platform/http_server.hpp"
#include "settings/store.hpp"
#include "support/client_tables.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"
#include "support/synthetic_pbf.hpp"
#include "support/synthetic_realtime.hpp"
#include "web/admin/connections.hpp"

using namespace quorvel;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* CO_IBGE = "2611606";
constexpr const char* BASE = "_exemplo";

// The pages of the client's menus, as the client administration grants them.
constexpr const char* PAGES[] = {"Financiamento APS", "Orvalis 360",    "Tarnel 360",          "VUR id Ovave",
                                 "Inteligência APS",  "Agenda+",        "Real Time",           "Agenda e-SUS SISREG",
                                 "Pesquisa de Satisfação", "BPA-I",     "RAAS",                "Relatório Geral"};

void point_at_pec(const std::string& pec) {
  testing::point_integrador_at_database("exemplo", pec);
  db::execute("UPDATE public.cd_clientes SET co_ibge = $1 WHERE alias = 'exemplo'", {std::string(CO_IBGE)});
}

// The e-SUS appointment tracking of the connection view on, with the PEC
// connection the view stores for the client's messaging integration (its
// WhatsApp sending paused): the appointment report reads the PEC's agenda.
void track_esus_agenda(const std::string& pec) {
  web::_client_connection_payload(BASE);
  auto p = testing::pg_params();
  auto get = [&](const char* k, const char* d) { return p.count(k) && !p[k].empty() ? p[k] : std::string(d); };
  web::EsusTarget target;
  target.host = get("host", "127.0.0.1");
  target.port = std::stoll(get("port", "5432"));
  target.sslmode = "disable";
  target.dbname = pec;
  target.user = get("user", "postgres");
  target.password = get("password", "nao-usada");
  const std::string integration = web::_own_esus_integration(BASE);
  web::_store_esus_connection(BASE, target, true, integration);
  db::execute("UPDATE public.wpp_integrations SET esus_active = TRUE, esus_whatsapp_active = FALSE, updated_at = NOW()"
              " WHERE name = $1",
              {integration});
}

void add_manager() {
  db::execute("INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo)"
              " VALUES (3, 'Gestora Municipal', '98765432199', 'gestora', $1, 'admin', TRUE)",
              {auth::hash_password("gestora123")});
  db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) SELECT u.id_usuario, c.id_cliente"
              " FROM public.cd_usuarios u, public.cd_clientes c WHERE u.login = 'gestora' AND c.alias = 'exemplo'");
  for (const char* title : PAGES) {
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active)"
                " SELECT u.id_usuario, c.id_cliente, $1, TRUE FROM public.cd_usuarios u, public.cd_clientes c"
                " WHERE u.login = 'gestora' AND c.alias = 'exemplo'",
                {common::page_key(title)});
  }
}

// The loads of the client, one run each, as the load service's manual
// loads run them; the indicator engine served on loopback meanwhile.
bool load_everything(const std::string& quad, const std::string& vigencia, long long year) {
  indicators::EngineOptions options;
  options.handler = indicators::orvalis360;
  http::ServeOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  so.access_log = false;
  http::Server server(indicators::build_engine_app("scheduler", std::move(options)), so);
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/orvalis360/carga-agendada";
  loads::detail::set_manual_generation([url](const indicators::ManualRun& run) {
    indicators::ManualRun r = run;
    r.api_url = url;
    r.sleep_seconds = 0;
    return indicators::run_manual_indicator_generation(r);
  });
  const loads::ManualClient client = loads::manual_client_info(BASE);
  bool ok = true;
  for (const char* task : {"orvalis360", "tarnel_360"}) {
    loads::OrvalisGroupRun group;
    group.task = task;
    group.run_id = loads::manual_start_execution(task, quad, false, BASE);
    group.clients = {client};
    group.quad = quad;
    if (group.task == "tarnel_360") group.reports = {"fiscal"};
    else group.reports = indicators::MANUAL_ORVALIS_REPORTS();
    group.raw_timeout = 900;
    loads::run_orvalis_manual_group(group);
  }
  server.stop();
  ok = loads::manual_jobs().pbf(loads::manual_start_execution("pbf_saude", vigencia, false, BASE), client, vigencia,
                                50000)
           .value_or(false) &&
       ok;
  ok = loads::manual_jobs().producao(loads::manual_start_execution("producao", std::to_string(year), false, BASE),
                                     client, year, 50000)
           .value_or(false) &&
       ok;
  const long long lot = loads::manual_start_execution("lotacoes_ativas", "", false, BASE);
  const bool lot_ok = loads::manual_jobs().profissionais(lot, client).value_or(false);
  loads::manual_finish_execution(lot, lot_ok ? "success" : "error",
                                 lot_ok ? "Carga finalizada para 1 cliente(s)." : "Carga finalizada com 1 falha(s).");
  if (!ok || !lot_ok) return false;
  // Every run closed as a success.
  auto runs = db::fetch_all("SELECT tarefa, status, message FROM public.carga_quorvel_execucoes ORDER BY id_execucao");
  for (const auto& r : runs) {
    if (common::to_text(r["status"]) == "success") continue;
    std::cerr << "web_e2e_tour_seed: " << r.dump() << "\n";
    return false;
  }
  return runs.size() == 5;
}

std::tm local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

bool first_of_month() { return local_today().tm_mday == 1; }

std::string today() {
  const std::tm t = local_today();
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &t);
  return day;
}

int create(long pessoas, bool completo) {
  const std::string pec = "qe2e_tourpec_" + std::to_string(::getpid());
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + pec + "\"");
  testing::pg_exec("CREATE DATABASE \"" + pec + "\" ENCODING 'UTF8' TEMPLATE template0");
  // The history ends yesterday, as a municipality's does; on the first of
  // a month it ends today, so that the month and the year the pages open on
  // hold a day of it. The quadrimestre and the Bolsa Família period the
  // pages open on are those of a month before its end, whole enough to list
  // people on any day the world is built (the clock's own may be a day old).
  testing::SyntheticOptions options;
  if (first_of_month()) options.end_date = today();
  options.pessoas = pessoas;
  options.co_ibge = CO_IBGE;
  options.complete = completo;
  const std::string settled = testing::days_before(testing::synthetic_end_date(options), 30);
  options.pbf_vigencia = testing::pbf_vigencia_of(settled);
  testing::generate_synthetic_municipality(pec, options);
  settings::set_config_value(settings::CURRENT_QUAD_KEY, testing::quadrimestre_of(settled).name);
  settings::set_config_value(settings::CURRENT_VIGENCIA_KEY, options.pbf_vigencia);
  const std::string quad = settings::current_quad();
  const std::string vigencia = settings::current_vigencia();
  if (!completo) {  // the complete municipality has both already
    testing::add_synthetic_pbf(pec, vigencia);
    testing::create_realtime_pec_schema(pec);  // the reception queue a real PEC has, empty
  }

  entry::use_schema_plan();
  {
    db::SchemaMigrationScope scope;
    loads::_ensure_quorvel_tables();
  }
  {
    auto client = db::fetch_one("SELECT id_cliente, base, nome, alias FROM public.cd_clientes WHERE alias = 'exemplo'");
    if (!client) throw std::runtime_error("cliente ausente: exemplo");
    db::provision_client_schema(*client);
  }
  point_at_pec(pec);
  if (completo) track_esus_agenda(pec);
  add_manager();
  entry::install_manual_load_hooks();
  entry::install_orvalis_geral();
  entry::install_pbf_pipeline();
  entry::install_production_store();
  if (!load_everything(quad, vigencia, local_today().tm_year + 1900)) {
    std::cerr << "web_e2e_tour_seed: uma das cargas nao terminou com sucesso\n";
    return 1;
  }
  std::cout << json{{"pec", pec}, {"quad", quad}, {"vigencia", vigencia}}.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool creating = args.size() >= 2 && args.size() <= 4 && args[1] == "create";
  const bool dropping = args.size() == 3 && args[1] == "drop";
  if (!creating && !dropping) {
    std::cerr << "uso: web_e2e_tour_seed <config> create [pessoas] [completo] | drop <pec>\n";
    return 2;
  }
  // The scheduled-load route checks the load token, derived from the session secret.
  ::setenv("QUORVEL_V2_SECRET_KEY", "segredo-do-teste-tour", 0);
  try {
    config::Paths paths = config::paths();
    paths.db_config_path = args[0];
    config::override_paths(paths);
    if (dropping) {
      testing::pg_exec("DROP DATABASE IF EXISTS \"" + args[2] + "\" WITH (FORCE)");
      return 0;
    }
    return create(args.size() >= 3 ? std::stol(args[2]) : 300, args.size() == 4 && args[3] == "completo");
  } catch (const std::exception& e) {
    std::cerr << "web_e2e_tour_seed: " << e.what() << "\n";
    return 1;
  }
}
