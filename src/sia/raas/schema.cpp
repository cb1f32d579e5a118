#include "sia/raas/schema.hpp"

#include "db/db.hpp"
#include "db/ddl.hpp"

namespace quorvel::sia {

std::string detail::_raas_single_row_constraint(const std::string& table) {
  std::string name = table + "_single_row";
  if (name.size() <= 60) return name;
  // Table names are ASCII-folded suffixes of letters, digits and '_'; cut on a
  // character boundary when a multi-byte letter straddles byte 44.
  size_t cut = 44;
  while (cut > 0 && (static_cast<unsigned char>(table[cut]) & 0xC0) == 0x80) --cut;
  return table.substr(0, cut) + "_" +
         std::to_string(db::stable_hash_magnitude(table) % 1000000000ULL) + "_single";
}

std::string _ensure_raas_config_table(const std::string& cliente) {
  const std::string table = db::client_table_name("raas_entidade_config", cliente);
  if (!db::changes_allowed()) return table;
  db::execute(
      "CREATE TABLE IF NOT EXISTS public." + db::quote_ident(table) + " ("
      "id SMALLINT PRIMARY KEY DEFAULT 1, "
      "nome_orgao_origem VARCHAR(120) NOT NULL DEFAULT '', "
      "sigla_orgao_origem VARCHAR(20) NOT NULL DEFAULT '', "
      "cgccpf VARCHAR(14) NOT NULL DEFAULT '', "
      "nome_orgao_destino VARCHAR(120) NOT NULL DEFAULT '', "
      "indicador_destino CHAR(1) NOT NULL DEFAULT 'M', "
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
