// The PEC statements of the integral follow-up pages.
#include "indicators/integral/page_queries.hpp"

#include <stdexcept>

#include "indicators/c1_c3/childcare_evidence.hpp"
#include "indicators/c1_c3/pregnancy.hpp"
#include "indicators/c1_c3/query_parts.hpp"
#include "indicators/integral/names.hpp"

namespace quorvel::indicators {

namespace {

using namespace query_parts;

constexpr const char* kNoRegistration = "Sem cadastro individual válido na data de corte";
constexpr const char* kCutoffKey = "TO_CHAR(%(data_corte)s::DATE, 'YYYYMMDD')::BIGINT";
constexpr const char* kMonthStartKey = "TO_CHAR(DATE_TRUNC('month', %(data_corte)s::DATE), 'YYYYMMDD')::BIGINT";

// The valid teams; the riverside variant also takes the teams of the list.
std::string valid_teams(bool riverside) {
  std::string text = equipe_valida(true);
  if (!riverside) return text;
  const std::string from = "WHERE e.st_ativo = 1 AND t.nu_ms IN ('70', '76')";
  const std::string to = "WHERE e.st_ativo = 1 AND (t.nu_ms IN ('70', '76') OR e.nu_ine = ANY(%(integral_ines)s::TEXT[]))";
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The head of the final select: page columns and the generation's columns.
std::string final_head() {
  return R"SQL(
SELECT pi.__page_total_rows, pi.__page_next_last_id,
       %(quadrimestre)s::TEXT AS quadrimestre,
       %(data_corte)s::DATE AS data_corte,
       TO_CHAR(%(data_corte)s::DATE, 'YYYY-MM') AS competencia,
       TO_CHAR(%(data_corte)s::DATE, 'MM/YYYY') AS competencia_label,
       calc.*
  FROM page_info pi
  LEFT JOIN calc ON )SQL";
}

}  // namespace

std::string c2_integral_page_sql(bool riverside) {
  const std::string cohort =
      riverside ? "AND c.dt_nascimento <= %(data_corte)s::DATE\n"
                  "       AND (c.dt_nascimento + INTERVAL '2 years')::DATE >= %(data_corte)s::DATE"
                : "AND (c.dt_nascimento + INTERVAL '2 years')::DATE > %(end_quad)s::DATE";
  std::string sql = std::string("WITH RECURSIVE") + R"SQL(
cadastros_canonicos AS (
    SELECT MAX(f.co_seq_fat_cidadao_pec)::BIGINT AS co_fat_cidadao_pec,
           ARRAY_AGG(f.co_seq_fat_cidadao_pec::BIGINT ORDER BY f.co_seq_fat_cidadao_pec) AS co_fat_cidadao_pec_ids,
           c.co_seq_cidadao AS co_cidadao, c.no_cidadao, c.nu_cpf, c.nu_cns, c.dt_nascimento,
           CASE WHEN BOOL_OR(UPPER(COALESCE(f.st_faleceu::TEXT, '')) IN ('1', 'S', 'SIM', 'TRUE', 'T'))
                THEN '1' ELSE '0' END AS st_faleceu
      FROM public.tb_cidadao c
      JOIN public.tb_fat_cidadao_pec f ON f.co_cidadao = c.co_seq_cidadao
     WHERE c.st_ativo = 1 AND c.st_ativo_para_exibicao = 1
       AND c.dt_nascimento <= %(end_quad)s::DATE
       )SQL" + cohort + R"SQL(
     GROUP BY c.co_seq_cidadao, c.no_cidadao, c.nu_cpf, c.nu_cns, c.dt_nascimento
),
target_ids AS (
    SELECT *, (dt_nascimento + INTERVAL '2 years')::DATE AS dt_dois_anos
      FROM cadastros_canonicos
     WHERE co_fat_cidadao_pec > %(last_id)s::BIGINT
     ORDER BY co_fat_cidadao_pec
     LIMIT %(limit)s::BIGINT
),
page_info AS (
    SELECT COUNT(*)::INTEGER AS __page_total_rows,
           COALESCE(MAX(co_fat_cidadao_pec), %(last_id)s::BIGINT)::BIGINT AS __page_next_last_id
      FROM target_ids
),)SQL" + kUnidadesMunicipio + "," + valid_teams(riverside) + "," + kCboGrupos + R"SQL(,
base_child AS (
    SELECT tg.co_fat_cidadao_pec AS order_by, tg.co_fat_cidadao_pec, tg.co_fat_cidadao_pec_ids,
           tg.co_cidadao::BIGINT AS co_cidadao, tg.no_cidadao,
           COALESCE(NULLIF(TRIM(cad.nu_cpf_cidadao), ''), tg.nu_cpf) AS nu_cpf_cidadao,
           COALESCE(NULLIF(TRIM(cad.nu_cns), ''), tg.nu_cns) AS nu_cns_cidadao,
           tg.dt_nascimento, tg.dt_dois_anos,
           us.nu_cnes::TEXT AS nu_cnes, us.no_unidade_saude, ev.nu_ine, ev.no_equipe, cad.nu_micro_area,
           ev.tipo_equipe,)SQL" +
                    eligibility_columns("tg.st_faleceu = '1'", kNoRegistration) + R"SQL(,
           NULLIF(TRIM(COALESCE(NULLIF(TRIM(cad.nu_cns), ''), tg.nu_cns)), '') AS cns_t,
           NULLIF(TRIM(COALESCE(NULLIF(TRIM(cad.nu_cpf_cidadao), ''), tg.nu_cpf)), '') AS cpf_t,
           TO_CHAR(tg.dt_nascimento, 'YYYYMMDD')::BIGINT AS nasc_raw,
           TO_CHAR(tg.dt_nascimento + 30, 'YYYYMMDD')::BIGINT AS d30_raw,
           TO_CHAR(tg.dt_nascimento + 31, 'YYYYMMDD')::BIGINT AS d31_raw,
           TO_CHAR((tg.dt_nascimento + INTERVAL '6 months')::DATE, 'YYYYMMDD')::BIGINT AS m6_raw,
           )SQL" + kCutoffKey + R"SQL( AS corte_raw
      FROM target_ids tg)SQL" + registration_joins("tg.co_fat_cidadao_pec_ids", kMonthStartKey, kCutoffKey) + R"SQL(
),
)SQL" + query_parts::child_care_events("base_child", "g.corte_raw") + R"SQL(,
)SQL" + query_parts::child_vaccines("base_child", "g.corte_raw") + R"SQL(,
calc AS (
    SELECT b.order_by, b.co_fat_cidadao_pec, b.co_fat_cidadao_pec_ids, b.co_cidadao, b.no_cidadao,
           b.nu_cpf_cidadao, b.nu_cns_cidadao, b.dt_nascimento, b.dt_dois_anos, b.nu_cnes, b.no_unidade_saude,
           b.nu_ine, b.no_equipe, b.nu_micro_area, b.tipo_equipe, b.tem_cadastro_individual, b.cadastro_sem_saida,
           b.vinculado_equipe_valida, b.fora_area, b.mudou_territorio, b.obito, b.elegivel_indicador,
           b.motivo_inelegibilidade,
           COALESCE(f.fai_a, 0)::INTEGER AS count_c2_fai_a,
           COALESCE(f.fai_b, 0)::INTEGER AS count_c2_fai_b,
           COALESCE(f.fai_c, 0)::INTEGER AS count_c2_fai_c,
           COALESCE(pr.fp_c, 0)::INTEGER AS count_c2_fp_c,
           COALESCE(ac.fac_c, 0)::INTEGER AS count_c2_fac_c,
           COALESCE(vi.fvdt_c, 0)::INTEGER AS count_c2_fvdt_c,
           COALESCE(vi.fvdt_30d, 0)::INTEGER AS count_c2_fvdt_30d_d,
           COALESCE(vi.fvdt_6m, 0)::INTEGER AS count_c2_fvdt_6m_d,)SQL" +
                    (riverside ? "\n           COALESCE(vi.fvdt_total, 0)::INTEGER AS count_c2_fvdt_total_d," : "") +
                    R"SQL(
           COALESCE(va.penta, 0)::INTEGER AS count_c2_fv_penta_e,
           COALESCE(va.polio, 0)::INTEGER AS count_c2_fv_polio_e,
           COALESCE(va.scr, 0)::INTEGER AS count_c2_fv_scr_scrv_e,
           COALESCE(va.pneumo, 0)::INTEGER AS count_c2_fv_pneumo_e
      FROM base_child b
      LEFT JOIN ev_fai f ON f.order_by = b.order_by
      LEFT JOIN ev_proc pr ON pr.order_by = b.order_by
      LEFT JOIN ev_fac ac ON ac.order_by = b.order_by
      LEFT JOIN ev_vis vi ON vi.order_by = b.order_by
      LEFT JOIN ev_vac va ON va.order_by = b.order_by
))SQL" + final_head() +
                    (riverside ? "calc.nu_ine = ANY(%(integral_ines)s::TEXT[]) AND TRUE" : "TRUE") + R"SQL(
 ORDER BY calc.order_by NULLS LAST
)SQL";
  return splice_c2_puericultura(sql);
}

std::string c3_integral_page_sql(bool riverside) {
  const std::string ciaps = "a.ds_filtro_ciaps", cids = "a.ds_filtro_cids";
  const std::string prenatal = "(" + matches(ciaps, CIAP_PRENATAL()) + " OR " + matches(cids, CID_PRENATAL()) + ")";
  const std::string puerperio = "(" + matches(ciaps, CIAP_PUERPERIO()) + " OR " + matches(cids, CID_PUERPERIO()) + ")";
  const std::string exclusao = "(" + matches(ciaps, kCiapExclusao) + " OR " + matches(cids, CID_EXCLUSAO()) + ")";
  const std::string exams = "(COALESCE(a.ds_filtro_proced_avaliados, '') || COALESCE(a.ds_filtro_proced_solicitados, ''))";
  const std::string proc = "p.ds_filtro_procedimento";
  // The riverside variant counts gestation evidence up to the delivery (or
  // the cut-off when earlier); puerperium counts keep their own window.
  const std::string gest_end = riverside ? "g.gest_fim_raw" : "g.corte_raw";
  auto in_gestation = [&](const std::string& col) { return col + " BETWEEN g.dum_raw AND " + gest_end; };
  const std::string first_consult = "cg.medico_enfermeiro AND " + prenatal + " AND NOT " + puerperio + " AND NOT " +
                                    exclusao + " AND " + in_gestation("a.co_dim_tempo");
  auto exam = [&](const std::string& from, const std::string& to, const std::string& text, const char* list) {
    return "COUNT(*) FILTER (WHERE cg.exames_c3 AND a.co_dim_tempo BETWEEN " + from + " AND " + to + " AND " + text +
           " ~ " + list + ")";
  };
  auto proc_exam = [&](const char* from, const char* to, const char* list) {
    return "COUNT(*) FILTER (WHERE cg.exames_c3 AND p.co_dim_tempo BETWEEN " + std::string(from) + " AND " + to +
           " AND " + matches(proc, list) + ")";
  };
  const std::string t3 = gest_end;
  const std::string t1 = "LEAST(g.t1_fim_raw, " + gest_end + ")";
  const std::string agent_visit = "cg.tacs_acs AND COALESCE(acs.co_tipo_visita, 1) = 1";
  const std::string pregnancy_visit =
      agent_visit + " AND f.primeira_raw IS NOT NULL AND v.co_dim_tempo " +
      (riverside ? "BETWEEN f.primeira_raw AND g.gest_fim_raw" : std::string(">= f.primeira_raw"));
  const std::string target_filter = riverside ? "dt_parto + INTERVAL '42 days' >= %(data_corte)s::DATE"
                                              : "dt_parto >= %(data_corte)s::DATE";

  std::string sql = "WITH" + sql_gestacoes_canonicas("%(data_corte)s::DATE") + "," + R"SQL(
active_candidates AS (
    SELECT g.*,
           ROW_NUMBER() OVER (PARTITION BY g.co_cidadao
                              ORDER BY g.dt_dum DESC, g.fim_gestacao_estimado ASC, g.order_by DESC) AS pregnancy_rank
      FROM c3_gestacoes_canonicas g
),
target_ids AS (
    SELECT *
      FROM active_candidates
     WHERE pregnancy_rank = 1
       AND )SQL" + target_filter + R"SQL(
       AND order_by > %(last_id)s::BIGINT
     ORDER BY order_by
     LIMIT %(limit)s::BIGINT
),
page_info AS (
    SELECT COUNT(*)::INTEGER AS __page_total_rows,
           COALESCE(MAX(order_by), %(last_id)s::BIGINT)::BIGINT AS __page_next_last_id
      FROM target_ids
),)SQL" + kUnidadesMunicipio + "," + valid_teams(riverside) + "," + kCboGrupos + R"SQL(,
base_gestante AS (
    SELECT tg.order_by::BIGINT AS order_by, tg.co_fat_cidadao_pec::BIGINT AS co_fat_cidadao_pec,
           tg.co_fat_cidadao_pec_ids, tg.co_cidadao::BIGINT AS co_cidadao, tg.no_cidadao, tg.nu_cpf_cidadao,
           tg.nu_cns_cidadao, tg.dt_nascimento, tg.dt_dum, tg.dt_parto, tg.fim_gestacao_estimado,
           (tg.dt_parto + 42) AS dt_fim_puerperio,
           us.nu_cnes::TEXT AS nu_cnes, us.no_unidade_saude, ev.nu_ine, ev.no_equipe, cad.nu_micro_area,
           ev.tipo_equipe,)SQL" +
                    eligibility_columns("tg.st_faleceu = '1'", kNoRegistration) + R"SQL(,
           NULLIF(TRIM(tg.nu_cns_cidadao), '') AS cns_t,
           NULLIF(TRIM(tg.nu_cpf_cidadao), '') AS cpf_t,
           TO_CHAR(tg.dt_dum, 'YYYYMMDD')::BIGINT AS dum_raw,
           TO_CHAR(tg.dt_parto, 'YYYYMMDD')::BIGINT AS parto_raw,
           TO_CHAR(tg.dt_parto + 42, 'YYYYMMDD')::BIGINT AS fim_raw,
           TO_CHAR(tg.dt_dum + 91, 'YYYYMMDD')::BIGINT AS t1_fim_raw,
           TO_CHAR(tg.dt_dum + 196, 'YYYYMMDD')::BIGINT AS t3_inicio_raw,
           TO_CHAR(tg.dt_dum + 140, 'YYYYMMDD')::BIGINT AS dtpa_inicio_raw,
           TO_CHAR(LEAST(tg.dt_parto, %(data_corte)s::DATE), 'YYYYMMDD')::BIGINT AS gest_fim_raw,
           )SQL" + kCutoffKey + R"SQL( AS corte_raw
      FROM target_ids tg)SQL" + registration_joins("tg.co_fat_cidadao_pec_ids", kMonthStartKey, kCutoffKey) + R"SQL(
),
ev_fai AS (
    SELECT g.order_by,
           MIN(a.co_dim_tempo) FILTER (WHERE )SQL" + first_consult + R"SQL() AS primeira_raw,
           COUNT(*) FILTER (WHERE )SQL" + first_consult + R"SQL() AS fai_b,
           COUNT(*) FILTER (WHERE cg.medico_enfermeiro AND )SQL" + puerperio + R"SQL(
                             AND a.co_dim_tempo BETWEEN g.parto_raw AND g.fim_raw) AS fai_i,
           COUNT(*) FILTER (WHERE cg.procedimento_pa AND a.nu_pressao_sistolica IS NOT NULL
                             AND a.nu_pressao_diastolica IS NOT NULL AND )SQL" + in_gestation("a.co_dim_tempo") + R"SQL() AS fai_c,
           COUNT(*) FILTER (WHERE cg.antropometria AND a.nu_peso IS NOT NULL AND a.nu_altura IS NOT NULL
                             AND )SQL" + in_gestation("a.co_dim_tempo") + R"SQL() AS fai_d,
           COUNT(*) FILTER (WHERE cg.medico_enfermeiro AND )SQL" + exclusao + R"SQL() AS exclusao,
           )SQL" + exam("g.dum_raw", t1, exams, kProcSifilis) + R"SQL( AS sif_1t,
           )SQL" + exam("g.dum_raw", t1, exams, kProcHiv) + R"SQL( AS hiv_1t,
           )SQL" + exam("g.dum_raw", t1, exams, kProcHbv) + R"SQL( AS hbv_1t,
           )SQL" + exam("g.dum_raw", t1, exams, kProcHcv) + R"SQL( AS hcv_1t,
           )SQL" + exam("g.t3_inicio_raw", t3, exams, kProcSifilis) + R"SQL( AS sif_3t,
           )SQL" + exam("g.t3_inicio_raw", t3, exams, kProcHiv) + R"SQL( AS hiv_3t
      FROM base_gestante g
      JOIN public.tb_fat_atendimento_individual a
        ON a.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids) AND a.co_dim_tempo BETWEEN g.dum_raw AND g.corte_raw
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = a.co_dim_cbo_1
     GROUP BY g.order_by
),
ev_proc AS (
    SELECT g.order_by,
           COUNT(*) FILTER (WHERE cg.procedimento_pa AND )SQL" + proc + R"SQL( LIKE '%%|0301100039|%%'
                             AND p.nu_pressao_sistolica IS NOT NULL AND p.nu_pressao_diastolica IS NOT NULL) AS fp_c,
           COUNT(*) FILTER (WHERE cg.antropometria AND p.nu_peso IS NOT NULL AND p.nu_altura IS NOT NULL
                             AND )SQL" + matches(proc, kProcAntropometria) + R"SQL() AS fp_d,
           COUNT(*) FILTER (WHERE cg.saude_bucal) AS fp_k,
           )SQL" + proc_exam("g.dum_raw", "g.t1_fim_raw", kProcSifilis) + R"SQL( AS sif_1t,
           )SQL" + proc_exam("g.dum_raw", "g.t1_fim_raw", kProcHiv) + R"SQL( AS hiv_1t,
           )SQL" + proc_exam("g.dum_raw", "g.t1_fim_raw", kProcHbv) + R"SQL( AS hbv_1t,
           )SQL" + proc_exam("g.dum_raw", "g.t1_fim_raw", kProcHcv) + R"SQL( AS hcv_1t,
           )SQL" + proc_exam("g.t3_inicio_raw", "g.fim_raw", kProcSifilis) + R"SQL( AS sif_3t,
           )SQL" + proc_exam("g.t3_inicio_raw", "g.fim_raw", kProcHiv) + R"SQL( AS hiv_3t
      FROM base_gestante g
      JOIN public.tb_fat_proced_atend p
        ON p.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids) AND )SQL" + in_gestation("p.co_dim_tempo") + R"SQL(
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = p.co_dim_cbo
     GROUP BY g.order_by
),
ev_fac AS (
    SELECT g.order_by,
           COUNT(*) FILTER (WHERE cg.antropometria
                             AND ((pa.nu_participante_peso IS NOT NULL AND pa.nu_participante_altura IS NOT NULL)
                                  OR EXISTS (SELECT 1 FROM public.tb_fat_atvdd_coletiva_ext x
                                              WHERE x.co_fat_atividade_coletiva = pa.co_fat_atividade_coletiva
                                                AND x.st_prat_saude_antropometria = 1))) AS fac_d,
           COUNT(*) FILTER (WHERE cg.saude_bucal
                             AND EXISTS (SELECT 1 FROM public.tb_fat_atvdd_coletiva_ext x
                                          WHERE x.co_fat_atividade_coletiva = pa.co_fat_atividade_coletiva
                                            AND (x.st_prat_saude_aplic_topi_fluor = 1
                                                 OR x.st_prat_saude_escov_supervisio = 1))) AS fac_k
      FROM base_gestante g
      JOIN ()SQL" + participations("base_gestante", "g.dum_raw", gest_end) + R"SQL() pa ON pa.order_by = g.order_by
      JOIN public.tb_dim_tipo_atividade ta ON ta.co_seq_dim_tipo_atividade = pa.co_dim_tipo_atividade
                                          AND ta.nu_identificador IN ('5', '05', '6', '06')
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = pa.co_dim_cbo
     GROUP BY g.order_by
),
ev_vis AS (
    SELECT g.order_by,
           COUNT(*) FILTER (WHERE cg.antropometria AND v.nu_peso IS NOT NULL AND v.nu_altura IS NOT NULL
                             AND )SQL" + in_gestation("v.co_dim_tempo") + R"SQL() AS fvdt_d,
           COUNT(*) FILTER (WHERE )SQL" + pregnancy_visit + R"SQL() AS fvdt_e,
           COUNT(*) FILTER (WHERE )SQL" + agent_visit + R"SQL(
                             AND v.co_dim_tempo BETWEEN g.parto_raw AND g.fim_raw) AS fvdt_j,
           COALESCE(MAX(TO_DATE(v.co_dim_tempo::TEXT, 'YYYYMMDD')) FILTER (WHERE )SQL" + pregnancy_visit + R"SQL()
                    - MIN(TO_DATE(v.co_dim_tempo::TEXT, 'YYYYMMDD')) FILTER (WHERE )SQL" + pregnancy_visit + R"SQL(), 0)
             AS fvdt_intervalo
      FROM base_gestante g
      LEFT JOIN ev_fai f ON f.order_by = g.order_by
      JOIN public.tb_fat_visita_domiciliar v
        ON v.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids) AND v.co_dim_tempo BETWEEN g.dum_raw AND g.corte_raw
      LEFT JOIN public.tb_visita_domiciliar_acs acs ON acs.co_unico_visita_domiciliar = v.nu_uuid_ficha
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = v.co_dim_cbo
     GROUP BY g.order_by
),
ev_vac AS (
    SELECT g.order_by, COUNT(*) AS dtpa
      FROM base_gestante g
      JOIN public.tb_fat_vacinacao fv ON fv.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids)
      JOIN public.tb_fat_vacinacao_vacina vv ON vv.co_fat_vacinacao = fv.co_seq_fat_vacinacao
      JOIN public.tb_dim_imunobiologico im ON im.co_seq_dim_imunobiologico = vv.co_dim_imunobiologico
     WHERE TRIM(im.nu_identificador) = '57'
       AND vv.co_dim_tempo_vacina_aplicada BETWEEN g.dtpa_inicio_raw AND )SQL" + gest_end + R"SQL(
     GROUP BY g.order_by
),
ev_odonto AS (
    SELECT g.order_by, COUNT(*) AS fao_k
      FROM base_gestante g
      JOIN public.tb_fat_atendimento_odonto o
        ON o.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids) AND )SQL" + in_gestation("o.co_dim_tempo") + R"SQL(
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = o.co_dim_cbo_1 AND cg.saude_bucal
     GROUP BY g.order_by
),
calc AS (
    SELECT b.order_by, b.co_fat_cidadao_pec, b.co_fat_cidadao_pec_ids, b.co_cidadao, b.no_cidadao,
           b.nu_cpf_cidadao, b.nu_cns_cidadao, b.dt_nascimento, b.dt_dum, b.dt_parto, b.fim_gestacao_estimado,
           b.dt_fim_puerperio, b.nu_cnes, b.no_unidade_saude, b.nu_ine, b.no_equipe, b.nu_micro_area, b.tipo_equipe,
           b.tem_cadastro_individual, b.cadastro_sem_saida, b.vinculado_equipe_valida, b.fora_area,
           b.mudou_territorio, b.obito, b.elegivel_indicador, b.motivo_inelegibilidade,
           CASE WHEN f.primeira_raw IS NULL THEN NULL ELSE TO_DATE(f.primeira_raw::TEXT, 'YYYYMMDD') END
             AS dt_primeira_consulta,
           CASE WHEN f.primeira_raw IS NULL THEN NULL
                ELSE ROUND((TO_DATE(f.primeira_raw::TEXT, 'YYYYMMDD') - b.dt_dum)::NUMERIC / 7, 2) END
             AS ig_primeira_consulta,
           COALESCE(f.fai_b, 0)::INTEGER AS count_c3_fai_b,
           COALESCE(f.fai_i, 0)::INTEGER AS count_c3_fai_i,
           COALESCE(f.fai_c, 0)::INTEGER AS count_c3_fai_c,
           COALESCE(pr.fp_c, 0)::INTEGER AS count_c3_fp_c,
           COALESCE(f.fai_d, 0)::INTEGER AS count_c3_fai_d,
           COALESCE(pr.fp_d, 0)::INTEGER AS count_c3_fp_d,
           COALESCE(ac.fac_d, 0)::INTEGER AS count_c3_fac_d,
           COALESCE(vi.fvdt_d, 0)::INTEGER AS count_c3_fvdt_d,
           COALESCE(vi.fvdt_e, 0)::INTEGER AS count_c3_fvdt_e,
           COALESCE(vi.fvdt_j, 0)::INTEGER AS count_c3_fvdt_j,)SQL" +
                    (riverside ? "\n           COALESCE(vi.fvdt_intervalo, 0)::INTEGER AS count_c3_fvdt_intervalo_dias_e," : "") +
                    R"SQL(
           COALESCE(va.dtpa, 0)::INTEGER AS count_c3_fv_dtpa_f,
           (COALESCE(f.sif_1t, 0) + COALESCE(pr.sif_1t, 0))::INTEGER AS count_c3_g_sifilis_1t,
           (COALESCE(f.hiv_1t, 0) + COALESCE(pr.hiv_1t, 0))::INTEGER AS count_c3_g_hiv_1t,
           (COALESCE(f.hbv_1t, 0) + COALESCE(pr.hbv_1t, 0))::INTEGER AS count_c3_g_hbv_1t,
           (COALESCE(f.hcv_1t, 0) + COALESCE(pr.hcv_1t, 0))::INTEGER AS count_c3_g_hcv_1t,
           (COALESCE(f.sif_3t, 0) + COALESCE(pr.sif_3t, 0))::INTEGER AS count_c3_h_sifilis_3t,
           (COALESCE(f.hiv_3t, 0) + COALESCE(pr.hiv_3t, 0))::INTEGER AS count_c3_h_hiv_3t,
           COALESCE(od.fao_k, 0)::INTEGER AS count_c3_fao_k,
           COALESCE(pr.fp_k, 0)::INTEGER AS count_c3_fp_k,
           COALESCE(ac.fac_k, 0)::INTEGER AS count_c3_fac_k,
           COALESCE(f.exclusao, 0)::INTEGER AS count_c3_exclusao
      FROM base_gestante b
      LEFT JOIN ev_fai f ON f.order_by = b.order_by
      LEFT JOIN ev_proc pr ON pr.order_by = b.order_by
      LEFT JOIN ev_fac ac ON ac.order_by = b.order_by
      LEFT JOIN ev_vis vi ON vi.order_by = b.order_by
      LEFT JOIN ev_vac va ON va.order_by = b.order_by
      LEFT JOIN ev_odonto od ON od.order_by = b.order_by
))SQL" + final_head() +
                    (riverside ? "calc.nu_ine = ANY(%(integral_ines)s::TEXT[]) AND calc.count_c3_exclusao = 0"
                               : "calc.count_c3_exclusao = 0") +
                    R"SQL(
 ORDER BY calc.order_by NULLS LAST
)SQL";
  return sql;
}

std::string special_integral_query(const std::string& report) {
  const std::string key = normalize_integral_report(report);
  if (key.rfind("r2_", 0) == 0) return c2_integral_page_sql(true);
  if (key.rfind("r3_", 0) == 0) return c3_integral_page_sql(true);
  throw std::invalid_argument("Somente R2/R3 usam esta consulta prospectiva.");
}

}  // namespace quorvel::indicators
