// The client home's side of the truncation browser test, on an own database
// made by web_e2e_seed (its configuration file given): a small synthetic
// municipality of 300 persons on a PEC database of its own, the client
// "exemplo" pointed at it as its e-SUS APS connection (so the load board may
// load it), Q2.2025 as the current quadrimestre, and the pages "Orvalis 360"
// and "Financiamento APS" granted to "maria" (every team). Nothing is loaded:
// the test loads through the board and the load service. Prints {"pec"} as
// one JSON line.
//
// The municipality's layout (the generator's): two units of the client's
// own, each with two eSF teams and one eSB team, an eMulti team on the
// first, so seven teams of the client; its PEC also holds a unit of a
// neighbouring municipality whose teams are not the client's.
//
//   web_e2e_home_seed <config> create
//   web_e2e_home_seed <config> drop <pec>
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "settings/store.hpp"
#include "support/client_tables.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"

using namespace quorvel;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* QUAD = "Q2.2025";
constexpr const char* CO_IBGE = "2611606";  // the client's IBGE code in web_e2e_seed

int create() {
  const std::string pec = "qe2e_homepec_" + std::to_string(::getpid());
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + pec + "\"");
  testing::pg_exec("CREATE DATABASE \"" + pec + "\" ENCODING 'UTF8' TEMPLATE template0");
  testing::SyntheticOptions options;
  options.end_date = "2025-08-31";
  options.pessoas = 300;
  options.co_ibge = CO_IBGE;
  testing::generate_synthetic_municipality(pec, options);
  entry::use_schema_plan();
  auto client = db::fetch_one("SELECT id_cliente, base, nome, alias FROM public.cd_clientes WHERE alias = 'exemplo'");
  if (!client) throw std::runtime_error("cliente ausente: exemplo");
  db::provision_client_schema(*client);
  testing::point_integrador_at_database("exemplo", pec);
  settings::set_config_value("current_quad", QUAD);
  for (const char* title : {"Orvalis 360", "Financiamento APS"}) {
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active)"
                " SELECT u.id_usuario, c.id_cliente, $1, TRUE FROM public.cd_usuarios u, public.cd_clientes c"
                " WHERE u.login = 'maria' AND c.alias = 'exemplo'",
                {common::page_key(title)});
  }
  std::cout << json{{"pec", pec}}.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "uso: web_e2e_home_seed <config> create | drop <pec>\n";
    return 2;
  }
  try {
    config::Paths paths = config::paths();
    paths.db_config_path = argv[1];
    config::override_paths(paths);
    const std::string command = argv[2];
    if (command == "create") return create();
    if (command == "drop" && argc > 3) {
      testing::pg_exec("DROP DATABASE IF EXISTS \"" + std::string(argv[3]) + "\" WITH (FORCE)");
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "web_e2e_home_seed: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "comando desconhecido\n";
  return 2;
}
