// The administration browser test's side, on an own database made by
// web_e2e_seed (its configuration file given):
//
//   web_e2e_admin_seed <config> pec                  a PEC database of a municipality (IBGE 2611606) with
//                                                    two teams and the small analytics fixture; prints
//                                                    {"pec", "host", "port", "user", "password"}
//   web_e2e_admin_seed <config> professionals <alias> two professionals with an active allocation in
//                                                    the client's cache, as the active-allocation load
//                                                    leaves them
//   web_e2e_admin_seed <config> drop <pec>
#include <unistd.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/person_keys.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_analytics.hpp"

using namespace quorvel;
using json = nlohmann::ordered_json;

namespace {

int create_pec() {
  const std::string pec = "qe2e_admpec_" + std::to_string(::getpid());
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + pec + "\"");
  testing::pg_exec("CREATE DATABASE \"" + pec + "\" ENCODING 'UTF8' TEMPLATE template0");
  testing::pg_exec(testing::pec_reference_ddl(), pec);
  testing::load_small_analytics_fixture(pec);
  // The municipality's unit and its two teams, found through the unit's address.
  testing::pg_exec("INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, st_ativo, no_unidade_saude,"
                   " co_localidade_endereco) VALUES (1, '2345678', 1, 'UBS Centro', 1);"
                   "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, no_equipe) VALUES"
                   " (1, '0000000011', 1, 1, 'Equipe Azul'), (2, '0000000022', 1, 1, 'Equipe Verde');",
                   pec);
  auto p = testing::pg_params();
  auto get = [&](const char* k, const char* d) { return p.count(k) && !p[k].empty() ? p[k] : std::string(d); };
  std::cout << json{{"pec", pec},
                    {"host", get("host", "127.0.0.1")},
                    {"port", get("port", "5432")},
                    {"user", get("user", "postgres")},
                    // The test server trusts loopback; the form still asks for a password.
                    {"password", get("password", "nao-usada")}}
                   .dump()
            << "\n";
  return 0;
}

int professionals(const std::string& alias) {
  auto client = db::fetch_one("SELECT base FROM public.cd_clientes WHERE alias = $1", {alias});
  if (!client) {
    std::cerr << "cliente " << alias << " inexistente\n";
    return 1;
  }
  const std::string base = (*client)["base"].get<std::string>();
  const std::string suffix = db::safe_base_suffix(base);
  struct Person {
    long long prof_id;
    const char* nome;
    const char* cpf;
    const char* lotacoes;
  };
  const Person people[] = {
      {41, "Carla Dias", "11144477735",
       R"([{"id": 1, "cbo": "225142", "cbo_nome": "Médico da estratégia de saúde da família", "equipe_ine": "0000000011",)"
       R"( "equipe_nome": "Equipe Azul", "cnes": "1234567", "unidade_nome": "UBS Centro"}])"},
      {42, "Bruno Lima", "52998224725",
       R"([{"id": 2, "cbo": "223505", "equipe_ine": "0000000022", "equipe_nome": "Equipe Verde"}])"},
  };
  for (const auto& person : people) {
    db::execute("INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, nome_social, cns,"
                " cpf_mascara, lotacoes) VALUES ($1, $2, $3, $4, '', '', $5, $6::jsonb)",
                {suffix, person.prof_id, auth::cpf_hash(json(base), json(person.cpf)), std::string(person.nome),
                 auth::cpf_mascara(json(person.cpf)), std::string(person.lotacoes)});
  }
  std::cout << json{{"base", base}}.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "uso: web_e2e_admin_seed <config> pec|professionals <alias>|drop <pec>\n";
    return 2;
  }
  config::Paths paths = config::paths();
  paths.db_config_path = argv[1];
  config::override_paths(paths);
  const std::string command = argv[2];
  if (command == "pec") return create_pec();
  if (command == "professionals" && argc > 3) return professionals(argv[3]);
  if (command == "drop" && argc > 3) {
    testing::pg_exec("DROP DATABASE IF EXISTS \"" + std::string(argv[3]) + "\" WITH (FORCE)");
    return 0;
  }
  std::cerr << "comando desconhecido\n";
  return 2;
}
