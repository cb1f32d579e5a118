/*
 * Creates the tables that are missing, then completes the citizens, adds groups and two imports,
 * and last writes the beneficiary rows, which join the citizens' documents to those imports.
 * Indexes and statistics follow once the rows are in, unless the caller takes them over.
 */
#include "support/synthetic_pbf.hpp"

#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

void add_synthetic_pbf(const std::string& dbname, const std::string& vigencia, bool finish) {
  // The tables the PBF load reads beyond the municipality's own.
  std::string ddl = pec_reference_ddl({"tb_cidadao_grupo", "tb_dim_tipo_ficha", "tb_visita_domiciliar_acs",
                                       "tb_fat_atvdd_coletiva_ext", "tb_importacao_bolsa_familia",
                                       "tb_cidadao_bolsa_familia"});
  // Thirteen is the length of the text being replaced. The search resumes one character further on
  // because the replacement begins with the same words and would otherwise be found again without
  // end.
  for (size_t at = ddl.find("CREATE TABLE "); at != std::string::npos; at = ddl.find("CREATE TABLE ", at + 1))
    ddl.replace(at, 13, "CREATE TABLE IF NOT EXISTS ");
  pg_exec(ddl, dbname);
  // Citizens whose key leaves 3 when divided by 7 are listed; key 17 without a NIS gets
  // '10000000017', and this must come before the listing, which requires one. vigencia must be
  // YYYYSS: 202502 dates the imports 2 and 3 July 2025, and only the second is flagged most
  // recent. Each import gets one row per document present, all at the citizen's position, so a NIS
  // and a CPF without a CNS make four rows. Imports are matched by hash and period, so a second
  // call for the same period would also match the earlier ones.
  pg_exec("UPDATE tb_cidadao SET st_ativo_para_exibicao = 1 WHERE st_ativo_para_exibicao IS NULL;"
          "UPDATE tb_cidadao SET nu_nis_pis_pasep = '1' || lpad(co_seq_cidadao::text, 10, '0') "
          "WHERE co_seq_cidadao % 7 = 3 AND nu_nis_pis_pasep IS NULL;"
          "UPDATE tb_cidadao SET co_localidade_endereco = (SELECT MIN(co_localidade) FROM tb_localidade) "
          "WHERE co_localidade_endereco IS NULL;"
          "INSERT INTO tb_cidadao_grupo (co_seq_cidadao_grupo, co_cidadao, co_cidadao_master, co_cidadao_unificado) "
          "SELECT (SELECT COALESCE(MAX(co_seq_cidadao_grupo), 0) FROM tb_cidadao_grupo) + row_number() OVER "
          "(ORDER BY c.co_seq_cidadao), c.co_seq_cidadao, c.co_seq_cidadao, c.co_seq_cidadao FROM tb_cidadao c "
          "WHERE NOT EXISTS (SELECT 1 FROM tb_cidadao_grupo g WHERE g.co_cidadao = c.co_seq_cidadao);"
          "INSERT INTO tb_importacao_bolsa_familia (co_seq_importaca_bolsa_familia, co_prof, co_localidade, "
          "ds_vigencia, dt_importacao_inicio, st_importacao, ds_hash_arquivo, st_complementar, "
          "st_vig_mais_recente_localidade) SELECT m.n + k, 1, (SELECT MIN(co_localidade) FROM tb_localidade), '" +
              vigencia + "', to_date('" + vigencia.substr(0, 4) + (vigencia.substr(4) == "02" ? "07" : "01") +
              "01', 'YYYYMMDD') + k, 'CONCLUIDA', 'pbf' || k, 0, k - 1 "
              "FROM (SELECT COALESCE(MAX(co_seq_importaca_bolsa_familia), 0) AS n FROM tb_importacao_bolsa_familia) m, "
              "generate_series(1, 2) AS k;"
              "WITH listed AS (SELECT c.co_seq_cidadao, c.no_cidadao, c.nu_nis_pis_pasep, c.nu_cpf, c.nu_cns, row_number() OVER "
              "(ORDER BY c.co_seq_cidadao) AS pos FROM tb_cidadao c WHERE c.co_seq_cidadao % 7 = 3 AND "
              "c.nu_nis_pis_pasep IS NOT NULL), "
              "imports AS (SELECT co_seq_importaca_bolsa_familia AS imp FROM tb_importacao_bolsa_familia WHERE "
              "ds_hash_arquivo IN ('pbf1', 'pbf2') AND ds_vigencia = '" + vigencia + "'), "
              "docs AS (SELECT l.*, i.imp, d.tipo, d.doc FROM listed l CROSS JOIN imports i CROSS JOIN LATERAL "
              "(VALUES ('NIS', l.nu_nis_pis_pasep), ('CPF', l.nu_cpf), ('CNS', l.nu_cns)) AS d(tipo, doc) WHERE d.doc IS NOT NULL) "
              "INSERT INTO tb_cidadao_bolsa_familia (co_seq_cidadao_bolsa_familia, nu_documento, tp_documento, "
              "no_cidadao, ds_vigencia, co_importacao_bolsa_familia, nu_posicao_arquivo) SELECT "
              "(SELECT COALESCE(MAX(co_seq_cidadao_bolsa_familia), 0) FROM tb_cidadao_bolsa_familia) + row_number() "
              "OVER (ORDER BY imp, pos, tipo), doc, tipo, COALESCE(no_cidadao, 'SEM NOME'), '" + vigencia +
              "', imp, pos FROM docs;",
          dbname);
  if (!finish) return;
  std::string sql;
  for (const auto& index : synthetic_pbf_indexes()) sql += index + ";";
  pg_exec(sql + "ANALYZE;", dbname);
}

// IF NOT EXISTS compares only the index name, so an entry whose columns change needs a new name to
// take effect where the old index exists.
const std::vector<std::string>& synthetic_pbf_indexes() {
  static const std::vector<std::string> v = {
      "CREATE INDEX IF NOT EXISTS tb_cidadao_bolsa_familia_vig_pos ON tb_cidadao_bolsa_familia (ds_vigencia, "
      "nu_posicao_arquivo)",
      "CREATE INDEX IF NOT EXISTS tb_cidadao_grupo_master ON tb_cidadao_grupo (co_cidadao_master)",
      "CREATE INDEX IF NOT EXISTS tb_cidadao_grupo_cidadao ON tb_cidadao_grupo (co_cidadao)",
      "CREATE INDEX IF NOT EXISTS tb_cidadao_cpf ON tb_cidadao (nu_cpf)",
      "CREATE INDEX IF NOT EXISTS tb_cidadao_cns ON tb_cidadao (nu_cns)",
      "CREATE INDEX IF NOT EXISTS tb_cidadao_nis ON tb_cidadao (nu_nis_pis_pasep)"};
  return v;
}

}  // namespace quorvel::testing
