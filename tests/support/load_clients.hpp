// An own database for the load-side tests: the run tables, the client
// register and each client's settings table with its "e-SUS APS" rows.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "loads/tracking/schema.hpp"
#include "support/own_db.hpp"

namespace quorvel::testing {

struct LoadClients {
  OwnDatabase own{"qloads"};
  LoadClients() {
    {
      db::SchemaMigrationScope scope;
      loads::_ensure_quorvel_tables();
    }
    own.set_schema_version();
    own.exec(
        "CREATE TABLE public.cd_clientes (id_cliente SERIAL PRIMARY KEY, base TEXT, alias TEXT, nome TEXT, "
        "ativo BOOLEAN, populacao_ibge INTEGER, co_ibge TEXT)");
    own.exec("INSERT INTO public.cd_clientes (id_cliente, base, alias, nome, ativo) VALUES (1, 'admin', 'admin', 'Admin', TRUE)");
    own.exec("SELECT setval(pg_get_serial_sequence('public.cd_clientes', 'id_cliente'), 10)");
  }
  // A client; its settings table holds an inactive "e-SUS APS" row and one
  // whose `active` is `esus` (any active row links the client).
  void add(const std::string& base, const std::string& nome, bool ativo, bool esus, const std::string& co_ibge = "3550308") {
    own.exec("INSERT INTO public.cd_clientes (base, alias, nome, ativo, populacao_ibge, co_ibge) VALUES ('" + base +
             "', '" + base + "', '" + nome + "', " + (ativo ? "TRUE" : "FALSE") + ", 12000, '" + co_ibge + "')");
    own.exec("CREATE TABLE public.rl_integrador_" + base + " (descricao TEXT, active BOOLEAN)");
    own.exec("INSERT INTO public.rl_integrador_" + base + " VALUES ('e-SUS APS', FALSE), ('e-SUS APS', " +
             (esus ? "TRUE" : "FALSE") + ")");
  }
  nlohmann::ordered_json rows(const std::string& sql) const { return nlohmann::ordered_json(db::fetch_all(sql)); }
};

}  // namespace quorvel::testing
