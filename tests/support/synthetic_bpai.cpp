/*
 * Derives procedure production from the individual attendances a PEC already holds. It first makes
 * sure three procedure codes exist, then writes one procedure row per attendance, and last adds
 * indexes and statistics. The tables must exist and the attendances be loaded beforehand; without
 * attendances no production is written. A second run would write the production again.
 */
#include "support/synthetic_bpai.hpp"

#include "support/pg_test.hpp"

namespace quorvel::testing {

const std::vector<std::string>& synthetic_bpai_tables() {
  static const std::vector<std::string> t = {
      "tb_dim_procedimento",      "tb_fat_proced_atend_proced", "tb_fat_atend_dom_proced",
      "tb_fat_atendimento_domiciliar", "tb_fat_atend_odonto_proced", "tb_raca_cor",
      "tb_etnia",                 "tb_pais",                    "tb_tipo_logradouro",
      "tb_dim_raca_cor",          "tb_dim_etnia",               "tb_dim_pais",
      "tb_dim_municipio",         "tb_dim_tipo_logradouro",     "tb_fat_cad_dom_familia",
      "tb_fat_avaliacao_elegibilidade", "tb_fat_marca_consumo_alimnt"};
  return t;
}

void add_synthetic_bpai_production(const std::string& dbname) {
  const auto run = [&](const std::string& sql) { pg_exec(sql, dbname); };
  // Only missing codes are added, numbered from the highest key found before the insert. With
  // highest key 10 and the first code already there, the other two get 12 and 13.
  run(
      "INSERT INTO tb_dim_procedimento (co_seq_dim_procedimento, co_proced, ds_proced) "
      "SELECT m.k + v.n, v.code, v.nome FROM (SELECT COALESCE(MAX(co_seq_dim_procedimento), 0) AS k FROM "
      "tb_dim_procedimento) m, (VALUES (1, '0301010072', 'CONSULTA MEDICA EM ATENCAO PRIMARIA'), "
      "(2, '0301010048', 'CONSULTA DE PROFISSIONAIS DE NIVEL SUPERIOR'), (3, '0301080014', 'ACOMPANHAMENTO')) "
      "AS v(n, code, nome) WHERE NOT EXISTS (SELECT 1 FROM tb_dim_procedimento x WHERE x.co_proced = v.code)");
  // The attendance key modulo 3 picks the code: 6 gives 0301010072, 7 gives 0301010048 and 8 gives
  // 0301080014. MIN with GROUP BY keeps one key per code, so a code listed twice does not double
  // the attendance.
  run(
      "INSERT INTO tb_fat_proced_atend_proced (co_seq_fat_proced_atend_proced, co_dim_unidade_saude, "
      "co_dim_profissional, co_dim_cbo, co_dim_equipe, co_dim_tempo, co_dim_sexo, nu_uuid_ficha, nu_atendimento, "
      "nu_cns, dt_nascimento, co_dim_procedimento, co_fat_cidadao_pec, nu_cpf_cidadao) "
      "SELECT m.k + ROW_NUMBER() OVER (ORDER BY a.co_seq_fat_atd_ind), a.co_dim_unidade_saude_1, "
      "a.co_dim_profissional_1, a.co_dim_cbo_1, a.co_dim_equipe_1, a.co_dim_tempo, a.co_dim_sexo, a.nu_uuid_ficha, "
      "a.nu_atendimento, a.nu_cns, a.dt_nascimento, "
      "p.co_seq_dim_procedimento, a.co_fat_cidadao_pec, a.nu_cpf_cidadao "
      "FROM tb_fat_atendimento_individual a JOIN (SELECT co_proced, MIN(co_seq_dim_procedimento) AS "
      "co_seq_dim_procedimento FROM tb_dim_procedimento GROUP BY co_proced) p ON p.co_proced = CASE "
      "a.co_seq_fat_atd_ind % 3 WHEN 0 THEN '0301010072' WHEN 1 THEN '0301010048' ELSE '0301080014' END, "
      "(SELECT COALESCE(MAX(co_seq_fat_proced_atend_proced), 0) AS k FROM tb_fat_proced_atend_proced) m");
  // Indexes come after the bulk insert, which is cheaper than updating them row by row.
  run("CREATE INDEX ON tb_fat_proced_atend_proced (co_dim_tempo)");
  run("CREATE INDEX ON tb_fat_proced_atend_proced (co_dim_unidade_saude)");
  run("ANALYZE tb_fat_proced_atend_proced");
}

}  // namespace quorvel::testing
