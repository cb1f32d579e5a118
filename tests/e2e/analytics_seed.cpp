// The analytics page's side of the browser test, on an own database made by
// web_e2e_seed (its configuration file given): a PEC database built from the
// reference tables with the small analytics fixture (one citizen's name
// written with markup), the client "exemplo" pointed at it, the analytics
// page granted to "maria" (every team) and to a new user "equipe" limited to
// "Equipe Azul", a year of production summary for the client home and one
// finished indicator load of Q1.2026 with its registration coverage.
// Prints {"pec": name} as one JSON line.
//
//   web_e2e_analytics_seed <config> create
//   web_e2e_analytics_seed <config> drop <pec>
#include <unistd.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/password_hash.hpp"
#include "common/text.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "indicators/engine/schema.hpp"
#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_analytics.hpp"

using namespace quorvel;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* MARKUP_NAME = "<img src=x onerror=alert(1)> José Prado";

int create() {
  const std::string pec = "qe2e_anapec_" + std::to_string(::getpid());
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + pec + "\"");
  testing::pg_exec("CREATE DATABASE \"" + pec + "\" ENCODING 'UTF8' TEMPLATE template0");
  testing::pg_exec(testing::pec_reference_ddl(), pec);
  testing::load_small_analytics_fixture(pec);
  testing::pg_exec(std::string("UPDATE tb_fat_cidadao_pec SET no_cidadao = '") + MARKUP_NAME +
                       "' WHERE co_seq_fat_cidadao_pec = 2",
                   pec);
  auto p = testing::pg_params();
  auto get = [&](const char* k, const char* d) { return p.count(k) && !p[k].empty() ? p[k] : std::string(d); };
  db::execute(
      "UPDATE public.rl_integrador_exemplo SET host = $1, port = $2, sslmode = 'disable', dbname = $3, "
      "username = $4, password = $5, active = TRUE WHERE descricao = 'e-SUS APS'",
      {get("host", "127.0.0.1"), get("port", "5432"), pec, get("user", "postgres"), get("password", "trust")});
  const std::string page = common::page_key("Inteligência APS");
  db::execute("INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo)"
              " VALUES (2, 'Equipe Azul', '98765432100', 'equipe', $1, 'admin', TRUE)",
              {auth::hash_password("equipe123")});
  db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) SELECT u.id_usuario, c.id_cliente"
              " FROM public.cd_usuarios u, public.cd_clientes c WHERE u.login = 'equipe' AND c.alias = 'exemplo'");
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active)"
              " SELECT u.id_usuario, c.id_cliente, $1, TRUE FROM public.cd_usuarios u, public.cd_clientes c"
              " WHERE u.login IN ('maria', 'equipe') AND c.alias = 'exemplo'",
              {page});
  db::execute("INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe)"
              " SELECT u.id_usuario, c.id_cliente, '0000000011', 'Equipe Azul' FROM public.cd_usuarios u,"
              " public.cd_clientes c WHERE u.login = 'equipe' AND c.alias = 'exemplo'");
  // The year's production summary of the client home's executive centre:
  // 1,000 records in January and 234 in February of the current year.
  db::execute("INSERT INTO public.producao_resumo_agregado (base, ano, ficha, no_ficha, mes, unidade, equipe,"
              " profissional, cbo, qt_registro) SELECT 'exemplo', y, 'FAI', 'Atendimento Individual', y || m, 'UBS Centro',"
              " 'Equipe Azul', 'Ana Souza', 'Médico', n FROM (SELECT EXTRACT(YEAR FROM NOW())::INT AS y) yy,"
              " (VALUES ('-01', 1000), ('-02', 234)) AS v(m, n)");
  // One finished indicator load of Q1.2026: the only past period with data
  // that the period select at the top offers besides the current one; its
  // registration coverage (90 up to date, 10 overdue) on the home of "maria",
  // who may open the indicator panel.
  db::execute("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, finished_at)"
              " VALUES ('_exemplo', 'orvalis_360', 'c1', 'Q1.2026', 'success', NOW())");
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) { indicators::ensure_cad_acomp_cache_table(cur, "_exemplo"); });
  }
  db::execute("INSERT INTO public.cache_cadastro_acompanhamento_exemplo (cliente, quadrimestre, no_equipe, nu_ine,"
              " qt_fci_atualizado, qt_fci_atrasado) VALUES ('_exemplo', 'Q1.2026', 'Equipe Azul', '0000000011', 90, 10)");
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active)"
              " SELECT u.id_usuario, c.id_cliente, 'Orvalis_360', TRUE FROM public.cd_usuarios u, public.cd_clientes c"
              " WHERE u.login = 'maria' AND c.alias = 'exemplo'");
  std::cout << json{{"pec", pec}, {"page", page}}.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "uso: web_e2e_analytics_seed <config> create|drop <pec>\n";
    return 2;
  }
  config::Paths paths = config::paths();
  paths.db_config_path = argv[1];
  config::override_paths(paths);
  const std::string command = argv[2];
  if (command == "create") return create();
  if (command == "drop" && argc > 3) {
    testing::pg_exec("DROP DATABASE IF EXISTS \"" + std::string(argv[3]) + "\" WITH (FORCE)");
    return 0;
  }
  std::cerr << "comando desconhecido\n";
  return 2;
}
