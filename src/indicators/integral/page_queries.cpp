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

// Builds the SQL text that reads one page of the follow-up cohort, as a chain of common table
// expressions put together from shared parts; nothing is run here. Each statement first fixes the
// cohort and cuts a page out of it, then joins registration, team and care evidence to that page
// and gathers the result in calc. calc is joined to the page's own totals, so the paging values
// come back even when no person does. The riverside flag widens the valid teams, shifts the cohort
// dates and limits the result to the listed teams.
constexpr const char* kNoRegistration = "Sem cadastro individual válido na data de corte";
// Dates are compared as whole numbers in year-month-day form: a cut-off of 2025-04-30 gives
// 20250430 here and 20250401 in the month-start key below. These numbers sort in the same order as
// the dates.
constexpr const char* kCutoffKey = "TO_CHAR(%(data_corte)s::DATE, 'YYYYMMDD')::BIGINT";
constexpr const char* kMonthStartKey = "TO_CHAR(DATE_TRUNC('month', %(data_corte)s::DATE), 'YYYYMMDD')::BIGINT";

// The valid teams; the riverside variant also takes the teams of the list.
std::string valid_teams(bool riverside) {
  std::string text = equipe_valida(true);
  if (!riverside) return text;
  const std::string from = "WHERE e.st_ativo = 1 AND t.nu_ms IN ('70', '76')";
  const std::string to = "WHERE e.st_ativo = 1 AND (t.nu_ms IN ('70', '76') OR e.nu_ine = ANY(%(integral_ines)s::TEXT[]))";
  // The fragment has to occur in equipe_valida(true) letter for letter. If it does not, find gives
  // npos and replace throws std::out_of_range, so a change to that condition has to be repeated in
  // both strings above.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The head of the final select: page columns and the generation's columns.
std::string final_head() {
  // The text stops after ON, and the caller must add the join condition. Keeping the condition
  // there, and not in a WHERE, is what lets the page_info row survive when no calc row passes: its
  // calc columns are then null, but the next last_id still reaches the reader.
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
  // With both dates at 2025-04-30, a child born on 2023-04-30 turns two on that very day. The
  // riverside test (>=) keeps the child, the plain test (>) leaves the child out; one born on
  // 2023-05-01 passes both.
  const std::string cohort =
      riverside ? "AND c.dt_nascimento <= %(data_corte)s::DATE\n"
                  "       AND (c.dt_nascimento + INTERVAL '2 years')::DATE >= %(data_corte)s::DATE"
                : "AND (c.dt_nascimento + INTERVAL '2 years')::DATE > %(end_quad)s::DATE";
  // A citizen can have several PEC fact ids. They are grouped into one row whose highest id is the
  // page key, while the full array is kept for the evidence joins. With ids 10, 15 and 22 the
  // child is paged once, under 22. target_ids takes the next ids above last_id, and page_info
  // counts that page, not the whole cohort; on an empty page it repeats last_id. It is computed
  // before the team condition, so a page whose children all belong to other teams still moves
  // last_id forward.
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
  // The riverside variant counts gestation evidence up to the delivery (or
  // the cut-off when earlier); puerperium counts keep their own window.
  // Evidence is read up to the cut-off.
  C3Shape shape;
  shape.typed_keys = true;
  shape.no_registration_reason = kNoRegistration;
  shape.registration_first = kMonthStartKey;
  shape.registration_last = kCutoffKey;
  // The end of the gestation window is the earlier of delivery and cut-off: a delivery on
  // 2025-03-10 with a cut-off of 2025-04-30 gives 20250310. The text opens with a comma because it
  // continues a column list. Both aliases are used in the window ends set below and must keep
  // their names.
  shape.extra_keys = std::string(",\n           TO_CHAR(LEAST(tg.dt_parto, %(data_corte)s::DATE), 'YYYYMMDD')::BIGINT "
                                 "AS gest_fim_raw,\n           ") +
                     kCutoffKey + " AS corte_raw";
  // Set this before the next lines, since procedure_read_end and attendance_t1_end copy its value
  // at that moment.
  shape.gestation_end = riverside ? "g.gest_fim_raw" : "g.corte_raw";
  shape.read_end = "g.corte_raw";
  shape.procedure_read_end = shape.gestation_end;
  // The first-trimester window may not run past the gestation end either, so the smaller of the
  // two keys closes it.
  shape.attendance_t1_end = "LEAST(g.t1_fim_raw, " + shape.gestation_end + ")";
  shape.trim_vaccine_code = true;
  if (riverside) shape.visit_interval_column = "count_c3_fvdt_intervalo_dias_e";
  // The latest pregnancy of each woman, still under way at the cut-off (the
  // riverside variant also keeps one whose puerperium is).
  shape.page_source = "active_candidates";
  // The text ends in AND, so a further condition has to follow it. For a cut-off of 2025-04-30, a
  // delivery on 2025-03-25 plus 42 days is 2025-05-06: the riverside variant keeps the pregnancy,
  // the plain one drops it because the delivery lies before the cut-off.
  shape.page_conditions = std::string("pregnancy_rank = 1\n       AND ") +
                          (riverside ? "dt_parto + INTERVAL '42 days' >= %(data_corte)s::DATE"
                                     : "dt_parto >= %(data_corte)s::DATE") +
                          "\n       AND ";

  // Pregnancies are ranked before the delivery date is tested. A woman whose latest pregnancy has
  // already ended therefore gives no row, and an older one does not take its place. Equal dt_dum
  // values are settled by the earlier estimated end, then by the higher order_by. The gestational
  // age at the first visit is in weeks: 59 days after dt_dum gives 8.43. Excluded pregnancies are
  // dropped in the final join condition, so they still count in the page totals.
  std::string sql = "WITH" + sql_gestacoes_canonicas("%(data_corte)s::DATE") + "," + R"SQL(
active_candidates AS (
    SELECT g.*,
           ROW_NUMBER() OVER (PARTITION BY g.co_cidadao
                              ORDER BY g.dt_dum DESC, g.fim_gestacao_estimado ASC, g.order_by DESC) AS pregnancy_rank
      FROM c3_gestacoes_canonicas g
),)SQL" + c3_keyset_page(shape) + "," + kUnidadesMunicipio + "," + valid_teams(riverside) + "," + kCboGrupos +
                    "," + c3_base_gestante(shape) + "," + c3_evidence(shape) + R"SQL(,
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
             AS ig_primeira_consulta,)SQL" + c3_counts(shape) + R"SQL(
))SQL" + final_head() +
                    (riverside ? "calc.nu_ine = ANY(%(integral_ines)s::TEXT[]) AND calc.count_c3_exclusao = 0"
                               : "calc.count_c3_exclusao = 0") +
                    R"SQL(
 ORDER BY calc.order_by NULLS LAST
)SQL";
  return sql;
}

std::string special_integral_query(const std::string& report) {
  // The report is normalized first, so the prefix tests below see one spelling whatever accepted
  // form came in.
  const std::string key = normalize_integral_report(report);
  if (key.rfind("r2_", 0) == 0) return c2_integral_page_sql(true);
  if (key.rfind("r3_", 0) == 0) return c3_integral_page_sql(true);
  throw std::invalid_argument("Somente R2/R3 usam esta consulta prospectiva.");
}

}  // namespace quorvel::indicators
