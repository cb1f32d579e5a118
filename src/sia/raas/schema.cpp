/*
 * Creates the settings table that the RAAS page reads and saves, and returns its name for use in
 * their queries.
 */
#include "sia/raas/schema.hpp"

#include "db/db.hpp"
#include "db/ddl.hpp"
#include "sia/bpai/generator_settings.hpp"
#include "sia/bpai/schema.hpp"

namespace quorvel::sia {

// Built from the table name, so clients with separate tables get separate constraint names.
std::string detail::_raas_single_row_constraint(const std::string& table) {
  return safe_constraint_name(table, "single_row");
}

std::string _ensure_raas_config_table(const std::string& cliente) {
  const std::string table = _tabela_do_cliente("raas_entidade_config", cliente);
  if (!db::changes_allowed()) return table;
  // An existing table is left as it is, so a column added to this text does not reach clients
  // already installed. The id column tested by the CHECK has to come from COLUNAS_DO_CABECALHO, as
  // it is not declared here.
  db::execute(
      "CREATE TABLE IF NOT EXISTS public." + db::quote_ident(table) + " (" + COLUNAS_DO_CABECALHO +
      "uf_codigo VARCHAR(2) NOT NULL DEFAULT '', "
      "versao_sistema VARCHAR(20) NOT NULL DEFAULT '02.35', "
      "versao_bdsia VARCHAR(20) NOT NULL DEFAULT '', "
      "servico_default VARCHAR(3) NOT NULL DEFAULT '115', "
      "classificacao_default VARCHAR(3) NOT NULL DEFAULT '002', "
      "cobertura_esf CHAR(1) NOT NULL DEFAULT 'N', "
      "cnes_esf VARCHAR(7) NOT NULL DEFAULT '', "
      "uso_drogas CHAR(1) NOT NULL DEFAULT 'N', "
      "tipo_droga VARCHAR(3) NOT NULL DEFAULT '', "
      "selvan_api_url TEXT NOT NULL DEFAULT '', "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "CONSTRAINT " + db::quote_ident(detail::_raas_single_row_constraint(table)) + " CHECK (id = 1)"
      ")");
  return table;
}

}  // namespace quorvel::sia
