/*
 * Gives the persons of a generated municipality the records of long-term and preventive care:
 * diabetes, hypertension, women's exams, home visits and vaccines. One SQL script does it all. It
 * first adds missing codes, then condenses the citizens into ln_pessoa with fixed draws per
 * person, picks the chronic patients into ln_cronico, and derives the later records from these two
 * tables. The temporary tables last only as long as the session, so the script has to run on one
 * connection. New keys continue after the highest one present, which lets it follow other
 * generators on the same tables.
 */
#include "support/synthetic_care_lines.hpp"

#include "support/pg_test.hpp"

namespace quorvel::testing {

// Built once and kept for the life of the process, so callers may hold the reference. It overlaps
// with c1_c3_pec_tables(), for example in tb_ciap and tb_problema, so whoever joins the two lists
// meets the same name twice.
const std::vector<std::string>& care_line_pec_tables() {
  static const std::vector<std::string> t = {
      "tb_ciap",          "tb_cid10",    "tb_prontuario",           "tb_problema_evolucao",  "tb_problema",
      "tb_dim_ciap",      "tb_dim_cid",  "tb_fat_atd_ind_problemas", "tb_dim_identidade_genero",
      "tb_fat_vacinacao_vacina", "tb_dim_imunobiologico", "tb_fat_cad_dom_familia", "tb_visita_domiciliar_acs"};
  return t;
}

namespace {

// Attendance columns that the PEC never leaves empty, with their usual values.
constexpr const char* kFaiFixedColumns =
    "st_conduta_manter_observacao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, "
    "co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, "
    "co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco";
// Ten values matched by position to kFaiFixedColumns. Both attendance INSERTs of the script put
// the names last in the column list and the values last in the SELECT, so a change here has to
// keep count and order in step with the names.
constexpr const char* kFaiFixedValues = "0, 1, 1, 1, 1, 1, 1, 0, 1, 1";

// A dimension row found by its code, or added after the rows already there.
std::string dimension(const std::string& table, const std::string& key, const std::string& code_col,
                      const std::string& name_col, const std::string& values) {
  // The values text is a list of ('code', 'name') pairs. The WHERE filters before ROW_NUMBER
  // counts, so codes already present leave no gap: with a highest key of 7 and one of two codes
  // missing, the missing one becomes 8. On an empty table COALESCE makes the first key 1. The
  // numbering has no ORDER BY, so which new code gets which key is not fixed; that is why the
  // script later looks rows up by code and never by key.
  return "INSERT INTO " + table + " (" + key + ", " + code_col + ", " + name_col + ") SELECT (SELECT COALESCE(MAX(" +
         key + "), 0) FROM " + table + ") + ROW_NUMBER() OVER (), v.c, v.n FROM (VALUES " + values +
         ") v(c, n) WHERE NOT EXISTS (SELECT 1 FROM " + table + " d WHERE d." + code_col + " = v.c);";
}

// One draw h from 0 to 999 per condition decides a patient's whole course through its remainders.
// Take a diabetic adult with h = 51: it is below 83, so the condition applies; 51 % 10 = 1 puts it
// on the problem list; 51 % 50 = 1 marks it resolved; and being odd it is coded E11 instead of
// T90. Consultation k = 3 is skipped because (357 + 3) % 6 = 0, the others fall 66, 186, 306 and
// 546 days before the end, and the foot exam 20 + 153 = 173 days before it. Changing a modulus
// therefore shifts how these traits combine.
std::string script(const std::string& end_date) {
  // A typed DATE, so the script can count days back from it. The offsets are bounded by their
  // remainders: the earliest agent visit lies at most 10 + 42 * 7 + 19 = 323 days back, and a
  // cytology at most 1299. HPV doses are the exception, counted forward from the ninth birthday by
  // up to 399 days, so ln_vac drops those that would fall after the end.
  const std::string end = "DATE '" + end_date + "'";
  // Writes a date as the number used in co_dim_tempo, so 5 March 2024 becomes 20240305. The
  // argument may be a whole expression, such as the end date minus some days, because it is
  // evaluated inside TO_CHAR before the cast to BIGINT.
  auto key = [](const std::string& d) { return "TO_CHAR(" + d + ", 'YYYYMMDD')::BIGINT"; };
  // Yields a subquery for the highest key, to which the caller adds a row number. It runs with its
  // own statement, so the women's exams count on from the foot exams inserted just before. Where
  // two INSERTs must agree on keys, the value is frozen first in ln_base, ln_fai_base or
  // ln_vac_base; asking again after the first INSERT would return a higher number and break the
  // links.
  auto next = [](const std::string& table, const std::string& col) {
    // MAX over an empty table is NULL, and NULL plus a row number would stay NULL; the zero makes
    // numbering start at 1.
    return "(SELECT COALESCE(MAX(" + col + "), 0) FROM " + table + ")";
  };
  // The order of steps matters. ln_fai is numbered before it is joined to ln_equipe, so a
  // consultation whose unit lacks the needed professional leaves a gap in the keys, and the
  // problem rows, which search for id + n, skip it too. Someone with both conditions and two
  // consultations on one day keeps only the 'dm' one, which sorts first. For h % 10 of 8 or 9 the
  // condition is recorded with all stored consultations. The ANALYZE steps are needed because
  // autovacuum does not gather statistics for temporary tables.
  return
      // Code tables: the conditions on the problem list and in attendances,
      // the gender identities, the influenza and HPV vaccines.
      dimension("tb_dim_ciap", "co_seq_dim_ciap", "nu_ciap", "no_ciap",
                "('T90', 'Diabetes não insulino-dependente'), ('K86', 'Hipertensão sem complicações')") +
      dimension("tb_dim_cid", "co_seq_dim_cid", "nu_cid", "no_cid",
                "('E11', 'Diabetes mellitus não-insulino-dependente'), ('I10', 'Hipertensão essencial')") +
      dimension("tb_dim_identidade_genero", "co_seq_dim_identidade_genero", "nu_identificador", "ds_identidade_genero",
                "('148', 'Mulher transexual'), ('149', 'Homem transexual')") +
      dimension("tb_dim_imunobiologico", "co_seq_dim_imunobiologico", "nu_identificador", "sg_imunobiologico",
                "('33', 'INF'), ('67', 'HPV4')") +
      "INSERT INTO tb_ciap (co_seq_ciap, co_ciap, ds_ciap_filtro) SELECT " + next("tb_ciap", "co_seq_ciap") +
      " + ROW_NUMBER() OVER (), v.c, v.n FROM (VALUES ('T90', 'diabetes'), ('K86', 'hipertensao')) v(c, n) "
      "WHERE NOT EXISTS (SELECT 1 FROM tb_ciap x WHERE x.co_ciap = v.c);"
      "INSERT INTO tb_cid10 (co_cid10, nu_cid10, tp_agravo, no_cid10, no_cid10_filtro, st_ativo) SELECT " +
      next("tb_cid10", "co_cid10") +
      " + ROW_NUMBER() OVER (), v.c, 1, v.n, lower(v.n), 1 FROM (VALUES ('E11', 'Diabetes tipo 2'), "
      "('I10', 'Hipertensao essencial')) v(c, n) WHERE NOT EXISTS (SELECT 1 FROM tb_cid10 x WHERE x.nu_cid10 = v.c);"
      // Persons: the latest fact row, the unit and the hashes that pick their records.
      "CREATE TEMP TABLE ln_pessoa AS SELECT c.co_seq_cidadao AS cid, MAX(f.co_seq_fat_cidadao_pec) AS fcp, "
      "MAX(f.co_dim_unidade_saude_vinc) AS unidade, c.dt_nascimento AS nasc, c.no_sexo AS sexo, "
      "abs(hashtext('lc-dm' || c.co_seq_cidadao)) % 1000 AS h_dm, abs(hashtext('lc-has' || c.co_seq_cidadao)) % 1000 "
      "AS h_has, abs(hashtext('lc-ev' || c.co_seq_cidadao)) % 1000 AS h_ev, "
      "EXTRACT(YEAR FROM AGE(" + end + ", c.dt_nascimento))::INTEGER AS idade "
      "FROM tb_cidadao c JOIN tb_fat_cidadao_pec f ON f.co_cidadao = c.co_seq_cidadao "
      "WHERE c.dt_nascimento IS NOT NULL GROUP BY c.co_seq_cidadao;"
      "ANALYZE ln_pessoa;"
      // About 6.5 % of everybody has diabetes and 20 % hypertension (adults only).
      "CREATE TEMP TABLE ln_cronico AS "
      "SELECT cid, fcp, unidade, 'dm' AS cond, h_dm AS h FROM ln_pessoa WHERE idade >= 20 AND h_dm < 83 "
      "UNION ALL SELECT cid, fcp, unidade, 'has', h_has FROM ln_pessoa WHERE idade >= 20 AND h_has < 256;"
      "ANALYZE ln_cronico;"
      // Eight in ten on the problem list (one in fifty of them resolved), the
      // others known from an attendance that recorded the condition.
      "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) SELECT DISTINCT cid, cid FROM ln_cronico "
      "ON CONFLICT (co_seq_prontuario) DO NOTHING;"
      "CREATE TEMP TABLE ln_problema AS SELECT ROW_NUMBER() OVER (ORDER BY cid, cond) AS n, cid, cond, h, "
      "CASE WHEN h % 50 = 1 THEN 2 ELSE 1 END AS situacao FROM ln_cronico WHERE h % 10 < 8;"
      "CREATE TEMP TABLE ln_base AS SELECT " + next("tb_problema_evolucao", "co_seq_problema_evolucao") + " AS ev, " +
      next("tb_problema", "co_seq_problema") + " AS pb;"
      "INSERT INTO tb_problema_evolucao (co_seq_problema_evolucao, co_situacao_problema, co_sequencial_evolucao, "
      "co_unico_evolucao) SELECT b.ev + p.n, p.situacao, 1, 'lc-ev-' || (b.ev + p.n) FROM ln_problema p CROSS JOIN ln_base b;"
      "INSERT INTO tb_problema (co_seq_problema, co_ciap, co_cid10, co_prontuario, co_ultimo_problema_evolucao, "
      "nu_uuid_problema) SELECT b.pb + p.n, CASE WHEN p.h % 2 = 0 THEN (SELECT co_seq_ciap FROM tb_ciap WHERE co_ciap = "
      "CASE p.cond WHEN 'dm' THEN 'T90' ELSE 'K86' END LIMIT 1) END, CASE WHEN p.h % 2 = 1 THEN (SELECT co_cid10 FROM "
      "tb_cid10 WHERE nu_cid10 = CASE p.cond WHEN 'dm' THEN 'E11' ELSE 'I10' END LIMIT 1) END, p.cid, b.ev + p.n, "
      "'lc-pb-' || (b.pb + p.n) FROM ln_problema p CROSS JOIN ln_base b;"
      // Who attends in each unit: its doctor and its nurse.
      "CREATE TEMP TABLE ln_equipe AS SELECT DISTINCT ON (a.co_dim_unidade_saude_1, a.co_dim_cbo_1) "
      "a.co_dim_unidade_saude_1 AS unidade, a.co_dim_cbo_1 AS cbo, a.co_dim_profissional_1 AS prof, "
      "a.co_dim_equipe_1 AS equipe FROM tb_fat_atendimento_individual a WHERE a.co_dim_cbo_1 IN (2, 3) "
      "ORDER BY a.co_dim_unidade_saude_1, a.co_dim_cbo_1, a.co_seq_fat_atd_ind;"
      // Follow-up consultations every four months over a year and a half,
      // mostly with blood pressure, often with weight and height; diabetics
      // get glycated haemoglobin asked twice; the first consultation of a
      // condition known only from attendances records it.
      "CREATE TEMP TABLE ln_fai AS SELECT x.*, ROW_NUMBER() OVER (ORDER BY x.fcp, x.dia, x.cond) AS n FROM ("
      "SELECT DISTINCT ON (k.fcp, k.dia) k.* FROM (SELECT c.fcp, c.unidade, c.cond, c.h, s.k, " + end +
      " - 15 - 120 * s.k - (c.h % 90) AS dia FROM ln_cronico c CROSS JOIN generate_series(0, 4) s(k) "
      "WHERE (c.h * 7 + s.k) % 6 <> 0) k ORDER BY k.fcp, k.dia, k.cond) x;"
      "ANALYZE ln_fai;"
      "CREATE TEMP TABLE ln_fai_base AS SELECT " + next("tb_fat_atendimento_individual", "co_seq_fat_atd_ind") + " AS id;"
      "INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_profissional_1, co_dim_cbo_1, "
      "co_dim_unidade_saude_1, co_dim_equipe_1, co_dim_tempo, nu_uuid_ficha, co_dim_tipo_atendimento, ds_filtro_ciaps, "
      "co_fat_cidadao_pec, nu_peso, nu_altura, nu_pressao_sistolica, nu_pressao_diastolica, ds_filtro_proced_solicitados, " +
      std::string(kFaiFixedColumns) + ") SELECT b.id + x.n, e.prof, e.cbo, x.unidade, e.equipe, " + key("x.dia") +
      ", 'lc-' || (b.id + x.n), 2, CASE x.cond WHEN 'dm' THEN '|T90|' ELSE '|K86|' END, x.fcp, "
      "CASE WHEN (x.h + x.k) % 5 < 3 THEN 78.5 END, CASE WHEN (x.h + x.k) % 5 < 3 THEN 1.66 END, "
      "CASE WHEN (x.h + x.k) % 7 <> 0 THEN 132 END, CASE WHEN (x.h + x.k) % 7 <> 0 THEN 84 END, "
      "CASE WHEN x.cond = 'dm' AND x.k IN (0, 2) AND x.h % 4 <> 0 THEN '|0202010503|' END, " +
      kFaiFixedValues + " FROM ln_fai x CROSS JOIN ln_fai_base b JOIN ln_equipe e ON e.unidade = x.unidade "
      "AND e.cbo = 2 + (x.k % 2);"
      "INSERT INTO tb_fat_atd_ind_problemas (co_seq_fat_atend_ind_problemas, co_fat_atd_ind, co_dim_tempo, "
      "co_fat_cidadao_pec, co_dim_ciap, co_dim_cbo_1) SELECT " + next("tb_fat_atd_ind_problemas", "co_seq_fat_atend_ind_problemas") +
      " + ROW_NUMBER() OVER (ORDER BY a.co_seq_fat_atd_ind), a.co_seq_fat_atd_ind, a.co_dim_tempo, a.co_fat_cidadao_pec, "
      "(SELECT co_seq_dim_ciap FROM tb_dim_ciap WHERE nu_ciap = CASE x.cond WHEN 'dm' THEN 'T90' ELSE 'K86' END LIMIT 1), "
      "a.co_dim_cbo_1 FROM ln_fai x CROSS JOIN ln_fai_base b JOIN tb_fat_atendimento_individual a "
      "ON a.co_seq_fat_atd_ind = b.id + x.n WHERE x.h % 10 >= 8;"
      // Diabetic foot assessed once a year for three in five diabetics.
      "INSERT INTO tb_fat_proced_atend (co_seq_fat_proced_atend, co_dim_cbo, co_dim_unidade_saude, co_dim_tempo, "
      "nu_uuid_ficha, ds_filtro_procedimento, co_fat_cidadao_pec) SELECT " +
      next("tb_fat_proced_atend", "co_seq_fat_proced_atend") + " + ROW_NUMBER() OVER (ORDER BY c.fcp), 3, c.unidade, " +
      key(end + " - 20 - (c.h * 3) % 300") + ", 'lc-pe-' || c.fcp, '|0301040095|', c.fcp FROM ln_cronico c "
      "WHERE c.cond = 'dm' AND c.h % 5 < 3;"
      // Women's care: cytology for half of the women of 25 to 64 (one in ten
      // by molecular test), mammography for two in five of 50 to 69,
      // sexual-health consultations for a quarter of those of 14 to 69.
      "CREATE TEMP TABLE ln_mulher AS SELECT * FROM ln_pessoa WHERE sexo = 'FEMININO';"
      "INSERT INTO tb_fat_proced_atend (co_seq_fat_proced_atend, co_dim_cbo, co_dim_unidade_saude, co_dim_tempo, "
      "nu_uuid_ficha, ds_filtro_procedimento, co_fat_cidadao_pec) SELECT " +
      next("tb_fat_proced_atend", "co_seq_fat_proced_atend") + " + ROW_NUMBER() OVER (ORDER BY m.fcp, m.tipo), 3, "
      "m.unidade, " + key("m.dia") + ", 'lc-m-' || m.fcp || '-' || m.tipo, m.proc, m.fcp FROM ("
      "SELECT fcp, unidade, 1 AS tipo, " + end + " - (h_ev * 2) % 1300 AS dia, CASE WHEN h_ev % 10 = 0 THEN "
      "'|0202100251|' ELSE '|0203010086|' END AS proc FROM ln_mulher WHERE idade BETWEEN 25 AND 64 AND h_ev % 2 = 0 "
      "UNION ALL SELECT fcp, unidade, 2, " + end + " - (h_ev * 3) % 700, '|0204030030|' FROM ln_mulher "
      "WHERE idade BETWEEN 50 AND 69 AND h_ev % 5 < 2) m;"
      "INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_profissional_1, co_dim_cbo_1, "
      "co_dim_unidade_saude_1, co_dim_equipe_1, co_dim_tempo, nu_uuid_ficha, co_dim_tipo_atendimento, ds_filtro_ciaps, "
      "co_fat_cidadao_pec, " + std::string(kFaiFixedColumns) + ") SELECT " +
      next("tb_fat_atendimento_individual", "co_seq_fat_atd_ind") + " + ROW_NUMBER() OVER (ORDER BY m.fcp), e.prof, "
      "e.cbo, m.unidade, e.equipe, " + key(end + " - (m.h_ev * 5) % 340") + ", 'lc-ss-' || m.fcp, 2, '|W14|', m.fcp, " +
      kFaiFixedValues + " FROM ln_mulher m JOIN ln_equipe e ON e.unidade = m.unidade AND e.cbo = 3 "
      "WHERE m.idade BETWEEN 14 AND 69 AND m.h_ev % 4 = 1;"
      // Community-agent visits every six weeks for seven in ten chronic and older persons.
      "INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, nu_uuid_ficha, co_dim_cbo, co_dim_tempo, "
      "co_fat_cidadao_pec) SELECT " + next("tb_fat_visita_domiciliar", "co_seq_fat_visita_domiciliar") +
      " + ROW_NUMBER() OVER (ORDER BY v.fcp, v.dia), 'lc-vd-' || v.fcp || '-' || v.k, 4, " + key("v.dia") +
      ", v.fcp FROM (SELECT p.fcp, s.k, " + end + " - 10 - 42 * s.k - p.h_ev % 20 AS dia FROM ln_pessoa p "
      "CROSS JOIN generate_series(0, 7) s(k) WHERE p.h_ev % 10 < 7 AND (p.idade >= 60 OR EXISTS "
      "(SELECT 1 FROM ln_cronico c WHERE c.cid = p.cid))) v;"
      // Influenza for three in five older persons each autumn; HPV for four
      // in five girls, at 9 or 10.
      "CREATE TEMP TABLE ln_vac AS SELECT fcp, im, dia, ROW_NUMBER() OVER (ORDER BY fcp, dia) AS n FROM ("
      "SELECT p.fcp, (SELECT co_seq_dim_imunobiologico FROM tb_dim_imunobiologico WHERE nu_identificador = '33' "
      "ORDER BY 1 LIMIT 1) AS im, " + end + " - 130 - 365 * s.k AS dia FROM ln_pessoa p CROSS JOIN generate_series(0, 1) s(k) "
      "WHERE p.idade >= 60 AND p.h_ev % 5 < 3 "
      "UNION ALL SELECT p.fcp, (SELECT co_seq_dim_imunobiologico FROM tb_dim_imunobiologico WHERE nu_identificador = '67' "
      "ORDER BY 1 LIMIT 1), (p.nasc + INTERVAL '9 years')::DATE + p.h_ev % 400 FROM ln_mulher p "
      "WHERE p.idade BETWEEN 9 AND 16 AND p.h_ev % 5 <> 0) x WHERE dia <= " + end + ";"
      "CREATE TEMP TABLE ln_vac_base AS SELECT " + next("tb_fat_vacinacao", "co_seq_fat_vacinacao") + " AS vac, " +
      next("tb_fat_vacinacao_vacina", "co_seq_fat_vacinacao_vacina") + " AS dose;"
      "INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_fat_cidadao_pec, co_dim_tempo) SELECT b.vac + v.n, v.fcp, " +
      key("v.dia") + " FROM ln_vac v CROSS JOIN ln_vac_base b;"
      "INSERT INTO tb_fat_vacinacao_vacina (co_seq_fat_vacinacao_vacina, co_fat_vacinacao, co_dim_imunobiologico, "
      "co_dim_tempo_vacina_aplicada, co_dim_cbo_prescritor, co_dim_cid_motivo_indicacao, st_pesquisa_clinica) "
      "SELECT b.dose + v.n, b.vac + v.n, v.im, " + key("v.dia") + ", 1, 1, 0 FROM ln_vac v CROSS JOIN ln_vac_base b;"
      // One registration in a hundred and fifty of a person registered male
      // carries a trans-man identity, and as many of a woman a trans-woman one.
      "UPDATE tb_fat_cad_individual ci SET co_dim_identidade_genero = (SELECT co_seq_dim_identidade_genero FROM "
      "tb_dim_identidade_genero WHERE nu_identificador = CASE p.sexo WHEN 'FEMININO' THEN '148' ELSE '149' END "
      "ORDER BY 1 LIMIT 1) FROM ln_pessoa p WHERE ci.co_fat_cidadao_pec = p.fcp AND p.h_ev % 150 = 7;"
      // The lookups of these tables by person, as a real PEC indexes them.
      "CREATE INDEX IF NOT EXISTS tb_fat_atd_ind_problemas_cidadao_idx ON tb_fat_atd_ind_problemas (co_fat_cidadao_pec);"
      "CREATE INDEX IF NOT EXISTS tb_fat_atvdd_coletiva_part_cpf_idx ON tb_fat_atvdd_coletiva_part (nu_cpf_participante);"
      "CREATE INDEX IF NOT EXISTS tb_fat_visita_domiciliar_cidadao_idx ON tb_fat_visita_domiciliar (co_fat_cidadao_pec);"
      "CREATE INDEX IF NOT EXISTS tb_fat_atendimento_individual_cidadao_idx ON tb_fat_atendimento_individual "
      "(co_fat_cidadao_pec);";
}

}  // namespace

// Needs citizens with their fact rows and some attendances of cbo 2 and 3 already on the database:
// without the former ln_pessoa is empty, and without the latter ln_equipe is, and no consultation
// is written. A woman of 55 with h_ev = 100 shows the result: a molecular test 200 days and a
// mammography 300 days before the end, no sexual-health consultation since 100 % 4 is 0, and agent
// visits only if she is also a chronic patient.
void add_care_line_records(const std::string& dbname, const std::string& end_date) { pg_exec(script(end_date), dbname); }

}  // namespace quorvel::testing
