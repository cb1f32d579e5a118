// Prepares (or drops) the own database of the browser tests: a new database
// on the test server with the core schema, the migrations, one client and
// one ordinary user; writes its configuration file and prints
// {"dbname", "config"} as one JSON line.
//
//   web_e2e_seed <folder>        create, install, seed
//   web_e2e_seed --drop <name>   drop the database
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/installation.hpp"
#include "db/db.hpp"
#include "setup/install.hpp"
#include "auth/password_hash.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "support/pg_test.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace quorvel;

namespace {

int drop(const std::string& name) {
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
  return 0;
}

int create(const fs::path& folder) {
  const std::string name = "qe2e_" + std::to_string(::getpid());
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + name + "\"");
  testing::pg_exec("CREATE DATABASE \"" + name + "\" ENCODING 'UTF8' TEMPLATE template0");
  auto params = testing::pg_params();
  json cfg = {{"dbcheck", "postgres"},
              {"dbname", name},
              {"dbuser", params.count("user") ? params["user"] : "postgres"},
              {"dbpass", params.count("password") ? params["password"] : ""},
              {"dbhost", params.count("host") ? params["host"] : "127.0.0.1"},
              {"dbport", params.count("port") ? params["port"] : "5432"},
              {"sslmode", "prefer"}};
  fs::create_directories(folder);
  const fs::path file = folder / "variaveis.json";
  std::ofstream(file) << cfg.dump(2) << "\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  config::Paths p = config::paths();
  p.db_config_path = file;
  config::override_paths(p);

  setup::_install_schema(config::database_kwargs(), setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  quorvel::entry::use_schema_plan();
  db::run_schema_migrations();
  db::cursor(true, [&](db::Cursor& cur) {
    auto client = cur.execute(
                         "INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge)"
                         " VALUES ('Município de Exemplo', 'exemplo', 'exemplo', 'talvane', TRUE, '2611606', 20000)"
                         " RETURNING id_cliente")
                      .fetchone();
    auto user = cur.execute(
                       "INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo)"
                       " VALUES (2, 'Maria da Silva', '12345678901', 'maria', $1, 'admin', TRUE) RETURNING id_usuario",
                       {auth::hash_password("maria123")})
                    .fetchone();
    cur.execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2)",
                {db::Param::from_json((*user)["id_usuario"]), db::Param::from_json((*client)["id_cliente"])});
  });
  db::fechar_pool();
  std::cout << json{{"dbname", name}, {"config", file.string()}}.dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "--drop") return drop(argv[2]);
    if (argc == 2) return create(argv[1]);
    std::cerr << "uso: web_e2e_seed <pasta> | --drop <nome>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "web_e2e_seed: " << e.what() << "\n";
    return 1;
  }
}
