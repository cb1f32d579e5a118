// The Orvalis 360 page's side of the browser test, on an own database made by
// web_e2e_seed (its configuration file given): a small synthetic municipality
// on a PEC database of its own, the client "exemplo" pointed at it and loaded
// through the engine's own load path (a manual generation of every report,
// page by page through the scheduled-load route of an engine served on a
// loopback port, with the dashboard summaries and the overall cache warmed);
// the page granted to "maria" (every team) and to a new user "ana" limited to
// one team; one team's name written with markup; a second client "semcarga"
// with a user "pedro" and no load; and a third client "parcial" on the same
// PEC with a user "rita", whose reports were generated one at a time (four
// of them, each over the whole quadrimestre), so its complete load is still
// pending; its registration report of the quadrimestre before was loaded
// first, and replaced by the period's. The municipality's PEC also holds a unit of a neighbouring one.
// A fourth client "especiais", with a user "lucas", has a PEC of its own:
// a small municipality with the prison and street-clinic cases of the
// special-teams fixture, a second prison team with no person (confirmed
// under technical note 12 as having no female population) and a riverside
// eSF team with no person; it is loaded like the first.
// Prints {"pec", "pec_especiais", "quad", "equipe", "equipe_nome", "page",
// "especiais": {"eapp", "ecr", "eapp_sem_mulheres", "ribeirinha"}} as one JSON line.
//
//   web_e2e_orvalis_seed <config> create [pessoas]
//   web_e2e_orvalis_seed <config> drop <pec> [pec_especiais]
#include <unistd.h>

#include <cstdlib>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/password_hash.hpp"
#include "common/text.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "indicators/dispatch/dispatcher.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/manual/worker.hpp"
#include "indicators/special_teams/eapp_exception.hpp"
#include "platform/http_server.hpp"
#include "settings/store.hpp"
#include "support/client_tables.hpp"
#include "support/manual_load.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"
#include "support/synthetic_special_teams.hpp"

using namespace quorvel;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* QUAD = "Q2.2025";
constexpr const char* EARLIER_QUAD = "Q1.2025";
constexpr const char* CO_IBGE = "2611606";
constexpr const char* MARKUP_TEAM = "eSF <img src=x onerror=alert(1)> Rio Azul";

std::shared_ptr<http::Application> load_engine() {
  indicators::EngineOptions options;
  options.handler = indicators::orvalis360;
  return indicators::build_engine_app("scheduler", std::move(options));
}

// Every report of the panel loaded for the quadrimestre, as a manual
// generation of all reports runs it in the load service.
bool load_everything(const std::string& base) {
  return testing::load_every_report(load_engine(), "_" + base, "Município de Exemplo", QUAD, 600);
}

// A few reports generated one at a time, each over the whole quadrimestre,
// as an administrator asks them one by one: no complete load of the period.
// The registration report of the quadrimestre before goes first, so the
// registration table it left is replaced by the period's.
bool load_report_by_report(const std::string& base) {
  http::ServeOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  so.access_log = false;
  http::Server server(load_engine(), so);
  server.start();
  bool ok = true;
  const std::pair<const char*, const char*> loads[] = {{EARLIER_QUAD, "cad_acomp"},
                                                        {QUAD, "cad_acomp"},
                                                        {QUAD, "c1_mais_acesso"},
                                                        {QUAD, "b1_primeira_consulta"},
                                                        {QUAD, "m1_media_atendimentos"}};
  for (const auto& [quad, report] : loads) {
    indicators::ManualRun run;
    run.base = "_" + base;
    run.client_name = "Vila Parcial";
    run.population = 20000;
    run.quad = quad;
    run.reports = {report};
    run.force_full_quad = true;
    run.api_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/orvalis360/carga-agendada";
    run.sleep_seconds = 0;
    run.timeout = 600;
    ok = indicators::run_manual_indicator_generation(run) && ok;
  }
  server.stop();
  return ok;
}

// The tables of a registered client, as the client administration prepares them.
void provision(const std::string& alias) {
  auto client = db::fetch_one("SELECT id_cliente, base, nome, alias FROM public.cd_clientes WHERE alias = $1", {alias});
  if (!client) throw std::runtime_error("cliente ausente: " + alias);
  db::provision_client_schema(*client);
}

void add_user(const std::string& nome, const std::string& cpf, const std::string& login, const std::string& senha,
              const std::string& cliente, const std::string& page) {
  db::execute("INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo)"
              " VALUES (2, $1, $2, $3, $4, 'admin', TRUE)",
              {nome, cpf, login, auth::hash_password(senha)});
  db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) SELECT u.id_usuario, c.id_cliente"
              " FROM public.cd_usuarios u, public.cd_clientes c WHERE u.login = $1 AND c.alias = $2",
              {login, cliente});
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active)"
              " SELECT u.id_usuario, c.id_cliente, $1, TRUE FROM public.cd_usuarios u, public.cd_clientes c"
              " WHERE u.login = $2 AND c.alias = $3",
              {page, login, cliente});
}

// The client with prison and street-clinic teams, on a PEC of its own.
json create_especiais(const std::string& pec, const std::string& page) {
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + pec + "\"");
  testing::pg_exec("CREATE DATABASE \"" + pec + "\" ENCODING 'UTF8' TEMPLATE template0");
  testing::SyntheticOptions options;
  options.end_date = "2025-08-31";
  options.pessoas = 40;
  options.co_ibge = "2600500";  // the client's IBGE code below
  testing::generate_synthetic_municipality(pec, options);
  const auto casos = testing::add_special_team_cases(pec);
  // The prison unit stands in the municipality, like its other units; two
  // teams without any person beside the fixture's.
  const std::string chave = std::to_string(casos.offset + 50);
  testing::pg_exec(
      "UPDATE tb_unidade_saude SET co_localidade_endereco ="
      " (SELECT MIN(co_localidade) FROM tb_localidade WHERE co_ibge::TEXT = '2600500') WHERE nu_cnes = '7400001';"
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe)"
      " SELECT " + chave + ", '0000000742', 1, u.co_seq_unidade_saude, t.co_seq_tipo_equipe, 'eAPP Anexo Masculino'"
      " FROM tb_unidade_saude u, tb_tipo_equipe t WHERE u.nu_cnes = '7400001' AND t.nu_ms = '74' LIMIT 1;"
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe)"
      " SELECT " + chave + " + 1, '0000000701', 1, u.co_seq_unidade_saude, t.co_seq_tipo_equipe, 'eSF Ribeirinha do Porto'"
      " FROM tb_unidade_saude u, tb_tipo_equipe t WHERE u.nu_cnes = '7400001' AND t.nu_ms = '70' LIMIT 1;"
      "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (" + chave +
          ", '0000000742', 'eAPP Anexo Masculino'), (" + chave + " + 1, '0000000701', 'eSF Ribeirinha do Porto');",
      pec);
  db::execute("INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge)"
              " VALUES ('Vila das Equipes Especiais', 'especiais', 'especiais', 'talvane', TRUE, '2600500', 8000)");
  provision("especiais");
  testing::point_integrador_at_database("especiais", pec);
  indicators::salvar_excecao("_especiais", "0000000742", QUAD, "sem_populacao_feminina", "7400001",
                             "Ofício da direção da unidade prisional", "admin");
  if (!testing::load_every_report(load_engine(), "_especiais", "Vila das Equipes Especiais", QUAD, 600))
    throw std::runtime_error("a carga do cliente de equipes especiais nao terminou com sucesso");
  add_user("Lucas Rocha", "33344455506", "lucas", "lucas123", "especiais", page);
  return {{"eapp", casos.ine_eapp}, {"ecr", casos.ine_ecr}, {"eapp_sem_mulheres", "0000000742"},
          {"ribeirinha", "0000000701"}};
}

int create(long pessoas) {
  const std::string pec = "qe2e_ovpec_" + std::to_string(::getpid());
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + pec + "\"");
  testing::pg_exec("CREATE DATABASE \"" + pec + "\" ENCODING 'UTF8' TEMPLATE template0");
  testing::SyntheticOptions options;
  options.end_date = "2025-08-31";  // the figures below are of this history
  options.pessoas = pessoas;
  options.co_ibge = CO_IBGE;
  testing::generate_synthetic_municipality(pec, options);
  // One team's name written with markup, which the page must show as text.
  for (const char* table : {"tb_dim_equipe", "tb_equipe"}) {
    testing::pg_exec(std::string("UPDATE ") + table + " SET no_equipe = '" + MARKUP_TEAM +
                         "' WHERE no_equipe = 'eSF Rio Azul 2'",
                     pec);
  }
  entry::use_schema_plan();
  provision("exemplo");
  testing::point_integrador_at_database("exemplo", pec);
  settings::set_config_value("current_quad", QUAD);
  if (!load_everything("exemplo")) {
    std::cerr << "web_e2e_orvalis_seed: a carga do Orvalis 360 nao terminou com sucesso\n";
    return 1;
  }

  const std::string page = common::page_key("Orvalis 360");
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active)"
              " SELECT u.id_usuario, c.id_cliente, $1, TRUE FROM public.cd_usuarios u, public.cd_clientes c"
              " WHERE u.login = 'maria' AND c.alias = 'exemplo'",
              {page});
  // The restricted user's team: the first team (by name) of the published registration cache.
  auto team = db::fetch_one("SELECT nu_ine, no_equipe FROM public.cache_cadastro_acompanhamento_exemplo "
                            "WHERE quadrimestre = $1 ORDER BY no_equipe, nu_ine LIMIT 1",
                            {std::string(QUAD)});
  if (!team) {
    std::cerr << "web_e2e_orvalis_seed: a carga nao publicou equipes\n";
    return 1;
  }
  const std::string ine = common::strip(common::to_text((*team)["nu_ine"]));
  const std::string nome = common::to_text((*team)["no_equipe"]);
  add_user("Ana Pereira", "98765432109", "ana", "ana12345", "exemplo", page);
  db::execute("INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe)"
              " SELECT u.id_usuario, c.id_cliente, $1, $2 FROM public.cd_usuarios u, public.cd_clientes c"
              " WHERE u.login = 'ana' AND c.alias = 'exemplo'",
              {ine, nome});

  // A client that has never been loaded.
  db::execute("INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge)"
              " VALUES ('Vila Sem Carga', 'semcarga', 'semcarga', 'talvane', TRUE, '2600054', 5000)");
  provision("semcarga");
  add_user("Pedro Alves", "11122233396", "pedro", "pedro123", "semcarga", page);

  // A client of the same municipality whose reports were generated one by one.
  db::execute("INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge)"
              " VALUES ('Vila Parcial', 'parcial', 'parcial', 'talvane', TRUE, $1, 20000)",
              {std::string(CO_IBGE)});
  provision("parcial");
  testing::point_integrador_at_database("parcial", pec);
  if (!load_report_by_report("parcial")) {
    std::cerr << "web_e2e_orvalis_seed: as cargas relatorio a relatorio nao terminaram com sucesso\n";
    return 1;
  }
  add_user("Rita Gomes", "22233344405", "rita", "rita1234", "parcial", page);
  const std::string pec_especiais = "qe2e_ovesp_" + std::to_string(::getpid());
  const json especiais = create_especiais(pec_especiais, page);
  std::cout << json{{"pec", pec},       {"pec_especiais", pec_especiais}, {"quad", QUAD}, {"equipe", ine},
                    {"equipe_nome", nome}, {"page", page},                {"especiais", especiais}}
                   .dump()
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "uso: web_e2e_orvalis_seed <config> create [pessoas] | drop <pec>\n";
    return 2;
  }
  // The scheduled-load route checks the load token, derived from the session secret.
  ::setenv("QUORVEL_V2_SECRET_KEY", "segredo-do-teste-orvalis", 0);
  try {
    config::Paths paths = config::paths();
    paths.db_config_path = argv[1];
    config::override_paths(paths);
    const std::string command = argv[2];
    if (command == "create") return create(argc > 3 ? std::stol(argv[3]) : 300);
    if (command == "drop" && argc > 3) {
      for (int i = 3; i < argc; ++i)
        testing::pg_exec("DROP DATABASE IF EXISTS \"" + std::string(argv[i]) + "\" WITH (FORCE)");
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "web_e2e_orvalis_seed: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "comando desconhecido\n";
  return 2;
}
