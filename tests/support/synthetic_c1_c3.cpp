/*
 * Turns the persons of a generated municipality into pregnancies, child-care consultations,
 * vaccine doses and community-agent visits, all in one SQL script. Temporary tables carry the data
 * from step to step: c13_gestante feeds the problem list, the pre-natal records and part of the
 * consultations, and c13_fai feeds both the attendances and the visits. These tables live in one
 * database session, so the whole script has to run on one connection. It also needs the
 * attendances of the base generator, because c13_equipe takes its professionals from them.
 */
#include "support/synthetic_c1_c3.hpp"

#include "support/pg_test.hpp"

namespace quorvel::testing {

// The list is built on the first call and kept for the life of the process, so the returned
// reference stays valid. A table the script writes that the base generator does not create has to
// be named here, or its INSERT fails.
const std::vector<std::string>& c1_c3_pec_tables() {
  static const std::vector<std::string> t = {
      "tb_ciap",           "tb_cid10",           "tb_prontuario",          "tb_problema_evolucao",
      "tb_problema",       "tb_pre_natal",       "tb_fat_rel_op_gestante", "tb_fat_cad_dom_familia",
      "tb_visita_domiciliar_acs", "tb_fat_vacinacao_vacina", "tb_dim_imunobiologico",
      "tb_fat_atvdd_coletiva_ext", "tb_dado_transp"};
  return t;
}

namespace {

// Attendance columns that the PEC never leaves empty, with their usual values.
constexpr const char* kFaiColumns =
    "co_seq_fat_atd_ind, co_dim_profissional_1, co_dim_cbo_1, co_dim_unidade_saude_1, co_dim_equipe_1, "
    "co_dim_tempo, nu_uuid_ficha, co_dim_tipo_atendimento, ds_filtro_ciaps, ds_filtro_cids, co_fat_cidadao_pec, "
    "nu_peso, nu_altura, nu_pressao_sistolica, nu_pressao_diastolica, ds_filtro_proced_avaliados, "
    "st_conduta_manter_observacao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, "
    "co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, "
    "co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco";
// These ten values pair by position with the last ten names of kFaiColumns, from
// st_conduta_manter_observacao to co_mchat_rf_risco. The sixteen columns before them are filled by
// the SELECT in script(), so a column added to either half needs its value at the same place.
constexpr const char* kFaiFixed = "0, 1, 1, 1, 1, 1, 1, 0, 1, 1";

// Choices come from hashtext over a prefix and the person's key, so they repeat on the same data,
// and a different prefix gives a separate draw. The draw perfil (0 to 9) shapes a pregnancy: below
// 7 the problem carries a CIAP code, from 7 on a CID-10 code; 0 to 8 get a pre-natal record, while
// 9 has its DUM only in tb_fat_rel_op_gestante. Profiles 0 to 5 get an outcome on day 273 +
// perfil, at most 278, written only once day 280 has passed, so it never lies after the end date.
std::string script(const std::string& end_date) {
  // A typed DATE, so that subtracting an integer moves it by days. The latest DUM is 40 days
  // before it, which keeps the problem's start at dum + 40 from passing the end date.
  const std::string end = "DATE '" + end_date + "'";
  // The lambda is called on the spot, so raw is plain SQL text: for 5 March 2024 it yields
  // 20240305. It refers to x.dia and works only in a query whose alias x has that column. It
  // serves as the date key and as the tail of nu_uuid_ficha, which stays unique among these rows
  // because no person has two of these consultations on one day.
  const std::string raw = [](const std::string& d) { return "TO_CHAR(" + d + ", 'YYYYMMDD')::BIGINT"; }("x.dia");
  // Consultations join c13_equipe on unit and cbo, so one without a matching professional there is
  // dropped, yet its visit three days later is still written from c13_fai. The draw that skips one
  // vaccine in ten uses the person and the day offset but not the vaccine, so the three due on day
  // 61 are given or missed together. c13_vac_base must be read before the first vaccination
  // INSERT: both INSERTs number c13_vac in the same order, and dose n finds its vaccination at vac
  // + n only from the old maximum.
  return
      // Citizens shown by the PEC; registrations without exit.
      "UPDATE tb_cidadao SET st_ativo_para_exibicao = 1;"
      "UPDATE tb_fat_cad_individual SET co_dim_tipo_saida_cadastro = "
      "CASE WHEN abs(hashtext('saida' || co_seq_fat_cad_individual)) % 20 = 0 THEN 1 ELSE 3 END;"
      "INSERT INTO tb_ciap (co_seq_ciap, co_ciap, ds_ciap_filtro) VALUES (1, 'W78', 'gravidez'), "
      "(2, 'A98', 'medicina preventiva'), (3, 'W82', 'aborto');"
      "INSERT INTO tb_cid10 (co_cid10, nu_cid10, tp_agravo, no_cid10, no_cid10_filtro, st_ativo) VALUES "
      "(1, 'Z34', 1, 'Supervisão de gravidez normal', 'supervisao de gravidez normal', 1), "
      "(2, 'Z359', 1, 'Supervisão de gravidez de alto risco', 'supervisao de gravidez de alto risco', 1);"
      // Keys from 12 on, beside the vaccines other extensions describe.
      "INSERT INTO tb_dim_imunobiologico (co_seq_dim_imunobiologico, nu_identificador, sg_imunobiologico) VALUES "
      "(1, NULL, NULL), (12, '42', 'PENTA'), (13, '22', 'VIP'), (14, '26', 'PNEUMO10'), (15, '24', 'SCR'), "
      "(16, '57', 'DTPA') ON CONFLICT (co_seq_dim_imunobiologico) DO NOTHING;"
      // Who attends in each unit: the doctor, the nurse and the community agent of its first family team.
      "CREATE TEMP TABLE c13_equipe AS "
      "SELECT DISTINCT ON (a.co_dim_unidade_saude_1, a.co_dim_cbo_1) a.co_dim_unidade_saude_1 AS unidade, "
      "a.co_dim_cbo_1 AS cbo, a.co_dim_profissional_1 AS prof, a.co_dim_equipe_1 AS equipe "
      "FROM tb_fat_atendimento_individual a WHERE a.co_dim_cbo_1 IN (2, 3) "
      "ORDER BY a.co_dim_unidade_saude_1, a.co_dim_cbo_1, a.co_seq_fat_atd_ind;"
      // Pregnancies: about one woman in twelve of 15 to 44 years, DUM in the last 500 days.
      "CREATE TEMP TABLE c13_gestante AS "
      "SELECT c.co_seq_cidadao AS cid, MAX(f.co_seq_fat_cidadao_pec) AS fcp, MAX(f.co_dim_unidade_saude_vinc) AS unidade, "
      + end + " - 40 - (abs(hashtext('dum' || c.co_seq_cidadao)) % 500) AS dum, "
      "abs(hashtext('g' || c.co_seq_cidadao)) % 10 AS perfil "
      "FROM tb_cidadao c JOIN tb_fat_cidadao_pec f ON f.co_cidadao = c.co_seq_cidadao "
      "WHERE c.no_sexo = 'FEMININO' AND c.dt_nascimento BETWEEN " + end + " - 45 * 365 AND " + end + " - 15 * 365 "
      "AND abs(hashtext('gest' || c.co_seq_cidadao)) % 12 = 0 GROUP BY c.co_seq_cidadao;"
      "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) SELECT cid, cid FROM c13_gestante "
      "ON CONFLICT (co_seq_prontuario) DO NOTHING;"
      "INSERT INTO tb_problema_evolucao (co_seq_problema_evolucao, co_situacao_problema, dt_inicio_problema, "
      "co_sequencial_evolucao, co_unico_evolucao) SELECT cid, 1, dum + 40, 1, 'ev' || cid FROM c13_gestante;"
      "INSERT INTO tb_problema (co_seq_problema, co_ciap, co_cid10, co_prontuario, co_ultimo_problema_evolucao, "
      "nu_uuid_problema) SELECT cid, CASE WHEN perfil < 7 THEN 1 END, CASE WHEN perfil >= 7 THEN 1 END, cid, cid, "
      "'pb' || cid FROM c13_gestante;"
      "INSERT INTO tb_pre_natal (co_seq_pre_natal, co_problema, co_prontuario, dt_ultima_menstruacao, dt_desfecho, "
      "tp_fonte_idade_gestacional) SELECT cid, cid, cid, dum, CASE WHEN perfil < 6 AND dum + 280 <= " + end +
      " THEN dum + 273 + perfil END, 'DUM' FROM c13_gestante WHERE perfil < 9;"
      "INSERT INTO tb_fat_rel_op_gestante (co_seq_fat_rel_op_gestante, co_fat_cidadao_pec, dt_fai_dum) "
      "SELECT cid, fcp, dum FROM c13_gestante WHERE perfil = 9;"
      // Pre-natal consultations every four weeks from week 8, a puerperium
      // consultation and a dTpa dose after week 20.
      "CREATE TEMP TABLE c13_fai AS "
      "SELECT g.fcp, g.unidade, x.dia, CASE WHEN x.k % 2 = 0 THEN 2 ELSE 3 END AS cbo, "
      "CASE WHEN x.k >= 99 THEN '|W18|' ELSE '|W78|' END AS ciaps, "
      "CASE WHEN x.k = 1 THEN '|0214010074|0214010040|0214010104|0214010090|' END AS exames "
      "FROM c13_gestante g CROSS JOIN LATERAL (SELECT k, g.dum + 56 + 28 * k AS dia FROM generate_series(0, "
      "(g.perfil % 4) + 5) k UNION ALL SELECT 99, g.dum + 300) x WHERE x.dia <= " + end + ";"
      // Child care: consultations coded ABP004 at 7 days and every two months.
      "INSERT INTO c13_fai (fcp, unidade, dia, cbo, ciaps, exames) "
      "SELECT f.fcp, f.unidade, x.dia, 2 + (x.k % 2), '|ABP004|', NULL "
      "FROM (SELECT MAX(fp.co_seq_fat_cidadao_pec) AS fcp, MAX(fp.co_dim_unidade_saude_vinc) AS unidade, "
      "c.dt_nascimento AS nasc, c.co_seq_cidadao AS cid FROM tb_cidadao c JOIN tb_fat_cidadao_pec fp "
      "ON fp.co_cidadao = c.co_seq_cidadao WHERE c.dt_nascimento > " + end + " - 3 * 365 GROUP BY c.co_seq_cidadao) f "
      "CROSS JOIN LATERAL (SELECT k, f.nasc + CASE WHEN k = 0 THEN 7 ELSE 61 * k END AS dia "
      "FROM generate_series(0, 5 + abs(hashtext('cc' || f.cid)) % 7) k) x WHERE x.dia <= " + end + ";"
      "INSERT INTO tb_fat_atendimento_individual (" + std::string(kFaiColumns) + ") "
      "SELECT (SELECT COALESCE(MAX(co_seq_fat_atd_ind), 0) FROM tb_fat_atendimento_individual) + "
      "ROW_NUMBER() OVER (ORDER BY x.fcp, x.dia), e.prof, e.cbo, x.unidade, e.equipe, " + raw +
      ", 'c13-' || x.fcp || '-' || " + raw + ", 3, x.ciaps, NULL, x.fcp, 60.5, 1.62, 120, 80, x.exames, " +
      kFaiFixed + " FROM c13_fai x JOIN c13_equipe e ON e.unidade = x.unidade AND e.cbo = x.cbo;"
      // Vaccines of the children: penta, polio and pneumo at 2, 4 and 6
      // months; SCR at 12 and 15 months; dTpa of the pregnant women.
      "CREATE TEMP TABLE c13_vac AS "
      "SELECT fp.co_seq_fat_cidadao_pec AS fcp, v.imuno, (c.dt_nascimento + v.dias) AS dia "
      "FROM tb_cidadao c LEFT JOIN (SELECT co_cidadao, MAX(co_seq_fat_cidadao_pec) AS co_seq_fat_cidadao_pec "
      "FROM tb_fat_cidadao_pec GROUP BY co_cidadao) fp ON fp.co_cidadao = c.co_seq_cidadao "
      "CROSS JOIN (VALUES (12, 61), (12, 122), (12, 183), (13, 61), (13, 122), (13, 183), (14, 61), (14, 122), "
      "(15, 366), (15, 457)) AS v(imuno, dias) "
      "WHERE c.dt_nascimento > " + end + " - 3 * 365 AND c.dt_nascimento + v.dias <= " + end +
      " AND abs(hashtext('vac' || c.co_seq_cidadao || '-' || v.dias)) % 10 <> 0 "
      "UNION ALL SELECT fcp, 16, dum + 150 FROM c13_gestante WHERE perfil % 3 <> 0 AND dum + 150 <= " + end + ";"
      // Keys continue after the rows other extensions wrote.
      "CREATE TEMP TABLE c13_vac_base AS SELECT "
      "(SELECT COALESCE(MAX(co_seq_fat_vacinacao), 0) FROM tb_fat_vacinacao) AS vac, "
      "(SELECT COALESCE(MAX(co_seq_fat_vacinacao_vacina), 0) FROM tb_fat_vacinacao_vacina) AS dose;"
      "INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_fat_cidadao_pec, co_dim_tempo) "
      "SELECT (SELECT vac FROM c13_vac_base) + ROW_NUMBER() OVER (ORDER BY fcp, dia, imuno), fcp, "
      "TO_CHAR(dia, 'YYYYMMDD')::BIGINT FROM c13_vac;"
      "INSERT INTO tb_fat_vacinacao_vacina (co_seq_fat_vacinacao_vacina, co_fat_vacinacao, co_dim_imunobiologico, "
      "co_dim_tempo_vacina_aplicada, co_dim_cbo_prescritor, co_dim_cid_motivo_indicacao, st_pesquisa_clinica) "
      "SELECT b.dose + n, b.vac + n, imuno, TO_CHAR(dia, 'YYYYMMDD')::BIGINT, 1, 1, 0 FROM (SELECT ROW_NUMBER() OVER "
      "(ORDER BY fcp, dia, imuno) AS n, imuno, dia FROM c13_vac) v CROSS JOIN c13_vac_base b;"
      // Community-agent visits to the children (first week and third month) and to the pregnant women.
      "INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, nu_uuid_ficha, co_dim_cbo, co_dim_tempo, "
      "co_fat_cidadao_pec, st_acomp_crianca, st_acomp_recem_nascido, st_acomp_gestante) "
      "SELECT (SELECT COALESCE(MAX(co_seq_fat_visita_domiciliar), 0) FROM tb_fat_visita_domiciliar) + "
      "ROW_NUMBER() OVER (ORDER BY fcp, dia), 'vd-' || fcp || '-' || dia, 4, TO_CHAR(dia, 'YYYYMMDD')::BIGINT, "
      "fcp, crianca, 0, 1 - crianca FROM ("
      "SELECT DISTINCT x.fcp, x.dia + 3 AS dia, CASE WHEN x.ciaps = '|ABP004|' THEN 1 ELSE 0 END AS crianca "
      "FROM c13_fai x WHERE x.dia + 3 <= " + end + ") v;"
      // The lookups of these tables by person, as a real PEC indexes them.
      "CREATE INDEX ON tb_fat_vacinacao (co_fat_cidadao_pec);"
      "CREATE INDEX ON tb_fat_vacinacao_vacina (co_fat_vacinacao);"
      "CREATE INDEX ON tb_fat_proced_atend (co_fat_cidadao_pec);"
      "CREATE INDEX ON tb_fat_atvdd_coletiva_part (nu_participante_cns);"
      "CREATE INDEX ON tb_fat_rel_op_gestante (co_fat_cidadao_pec);"
      "CREATE INDEX ON tb_problema (co_prontuario);"
      "CREATE INDEX ON tb_pre_natal (co_problema);"
      "CREATE INDEX ON tb_prontuario (co_cidadao);";
}

}  // namespace

// Expects a database where this script has not run yet: the tb_ciap and tb_cid10 rows take fixed
// keys, and the problem and pre-natal rows take the citizen's own key instead of counting on from
// a maximum.
void add_c1_c3_records(const std::string& dbname, const std::string& end_date) { pg_exec(script(end_date), dbname); }

}  // namespace quorvel::testing
