// The client "exemplo" (IBGE 3550308, 20,000 inhabitants) of an installed
// and migrated own database, its PEC a synthetic municipality up to
// 2025-08-31 on the given database, linked as its e-SUS connection.
#pragma once

#include <string>

#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "support/client_tables.hpp"
#include "support/installed_database.hpp"
#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {

inline void install_exemplo_client(const std::string& pec_database, long pessoas) {
  install_and_migrate_own_database();
  db::execute("INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge)"
              " VALUES ('Município de Exemplo', 'exemplo', 'exemplo', 'talvane', TRUE, '3550308', 20000)");
  auto client = db::fetch_one("SELECT id_cliente, base, nome, alias FROM public.cd_clientes WHERE alias = 'exemplo'");
  db::provision_client_schema(*client);
  point_integrador_at_database("exemplo", pec_database);
  SyntheticOptions options;
  options.end_date = "2025-08-31";
  options.pessoas = pessoas;
  generate_synthetic_municipality(pec_database, options);
}

}  // namespace quorvel::testing
