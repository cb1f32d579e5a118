/*
 * Builds the SQL text that computes the indicators C1, C2 and C3 one page at a time, with the
 * typed column list that goes with each page's rows. The CTE fragments built here carry no WITH
 * and no outer comma, so the page builders add those, and a fragment reads earlier CTEs by name.
 * C2 and C3 share one path: a page of keys, a base row with eligibility, evidence gathered for the
 * eligible rows, counts, practice flags and points. A page_info CTE in each statement gives the
 * caller the last_id for its next page.
 */
#include "indicators/c1_c3/queries.hpp"

#include <stdexcept>

#include "common/user_error.hpp"
#include "indicators/c1_c3/childcare_evidence.hpp"
#include "indicators/c1_c3/pregnancy.hpp"
#include "indicators/c1_c3/query_parts.hpp"
#include "indicators/c1_c3/team_types.hpp"

namespace quorvel::indicators {

namespace query_parts {

// Dimension keys of the units of the client's municipality (first six
// digits of the IBGE code on both sides).

// Active eSF and eAP teams (PEC type 70 or 76) with their dimension key;
// with `typed`, also the team's effective type.
std::string equipe_valida(bool typed) {
  // The test on t.nu_ms in the WHERE also drops teams whose type is not found, in spite of the
  // LEFT JOIN. A team without a dimension row stays with a null co_seq_dim_equipe, which equals
  // nothing, so no registration or attendance can join to it. C1 asks for the short form; the C2
  // and C3 base rows read ev.tipo_equipe and need the typed one.
  return std::string(R"SQL(
equipe_valida AS (
    SELECT e.nu_ine, e.no_equipe, de.co_seq_dim_equipe)SQL") +
         (typed ? ", " + tipo_efetivo_sql("e.nu_ine", "t.nu_ms") + " AS tipo_equipe" : std::string()) + R"SQL(
      FROM public.tb_equipe e
      LEFT JOIN public.tb_tipo_equipe t ON t.co_seq_tipo_equipe = e.tp_equipe
      LEFT JOIN public.tb_dim_equipe de ON de.nu_ine = e.nu_ine
     WHERE e.st_ativo = 1 AND t.nu_ms IN ('70', '76')
))SQL";
}

// The occupation groups of the C2 and C3 evidence, one flag per group.

// The latest identified individual registration of a person valid in a
// month (month bounds as YYYYMMDD numbers), in the client's municipality,
// and the household move flag of the family head's latest household record
// valid in that month. `ids`, `first` and `last` are fixed expressions of
// the calling statement.
std::string registration_joins(const std::string& ids, const std::string& first, const std::string& last) {
  // Expects the CTEs unidades_municipio and equipe_valida and adds the aliases cad, dom, ev and
  // us, which eligibility_columns and the base rows read. The date test is an overlap: for
  // 20241201 to 20241231, a registration of 20230510 valid until 20241205 qualifies. LIMIT 1 with
  // ON TRUE keeps one row per person, with nulls when nothing is found. dom must follow cad, since
  // it looks up the family head through it: the person's own key when cad marks them as head,
  // otherwise the key of the person responsible.
  return R"SQL(
      LEFT JOIN LATERAL (
        SELECT ci.co_seq_fat_cad_individual, ci.co_fat_cidadao_pec, ci.nu_micro_area, ci.co_dim_equipe,
               ci.co_dim_unidade_saude, ci.co_dim_tipo_saida_cadastro, ci.st_responsavel_familiar,
               ci.co_fat_cidadao_pec_responsvl, ci.nu_cns, ci.nu_cpf_cidadao
          FROM public.tb_fat_cad_individual ci
         WHERE ci.co_fat_cidadao_pec = ANY()SQL" +
         ids + R"SQL()
           AND ci.co_dim_tempo <= )SQL" + last + R"SQL(
           AND ci.co_dim_tempo_validade >= )SQL" + first + R"SQL(
           AND ci.st_ficha_inativa = 0
           AND (TRIM(ci.nu_cns) ~ '^[0-9]{15}$' OR TRIM(ci.nu_cpf_cidadao) ~ '^[0-9]{11}$')
           AND ci.co_dim_unidade_saude IN (SELECT co_seq_dim_unidade_saude FROM unidades_municipio)
         ORDER BY ci.co_seq_fat_cad_individual DESC
         LIMIT 1
      ) cad ON TRUE
      LEFT JOIN LATERAL (
        SELECT df.st_mudou
          FROM public.tb_fat_cad_dom_familia df
          JOIN public.tb_fat_cad_domiciliar d ON d.co_seq_fat_cad_domiciliar = df.co_fat_cad_domiciliar
         WHERE df.co_fat_cidadao_pec = CASE WHEN cad.st_responsavel_familiar = 1 THEN cad.co_fat_cidadao_pec
                                            ELSE cad.co_fat_cidadao_pec_responsvl END
           AND d.co_dim_tempo <= )SQL" + last + R"SQL(
           AND d.co_dim_tempo_validade >= )SQL" + first + R"SQL(
         ORDER BY d.co_seq_fat_cad_domiciliar DESC
         LIMIT 1
      ) dom ON TRUE
      LEFT JOIN equipe_valida ev ON ev.co_seq_dim_equipe = cad.co_dim_equipe
      LEFT JOIN public.tb_dim_unidade_saude us ON us.co_seq_dim_unidade_saude = cad.co_dim_unidade_saude)SQL";
}

// Eligibility flags and reasons over the joins above; `obito` is a boolean
// expression of the calling statement.
std::string eligibility_columns(const std::string& obito, const std::string& no_registration_reason) {
  // The reasons are joined with "; " and skip nulls, so a person who moved and is out of area
  // reads 'Mudança de território; Fora de área', and no reason at all becomes null. Without a
  // registration the reasons that depend on it stay silent, leaving the no-registration text and
  // possibly the death. obito is pasted in several times and negated, so it must never be null, or
  // elegivel_indicador could become null; the callers here compare a CASE that yields '0' or '1'.
  // no_registration_reason sits inside a quoted literal and must not contain a single quote.
  return R"SQL(
           (cad.co_seq_fat_cad_individual IS NOT NULL) AS tem_cadastro_individual,
           (cad.co_seq_fat_cad_individual IS NOT NULL AND COALESCE(cad.co_dim_tipo_saida_cadastro, 0) = 3) AS cadastro_sem_saida,
           (ev.nu_ine IS NOT NULL) AS vinculado_equipe_valida,
           (cad.co_seq_fat_cad_individual IS NOT NULL
            AND UPPER(TRIM(COALESCE(cad.nu_micro_area, ''))) = 'FA') AS fora_area,
           (cad.co_seq_fat_cad_individual IS NOT NULL AND COALESCE(dom.st_mudou, 0) = 1) AS mudou_territorio,
           ()SQL" + obito + R"SQL() AS obito,
           (cad.co_seq_fat_cad_individual IS NOT NULL AND COALESCE(cad.co_dim_tipo_saida_cadastro, 0) = 3
            AND UPPER(TRIM(COALESCE(cad.nu_micro_area, ''))) <> 'FA' AND ev.nu_ine IS NOT NULL
            AND COALESCE(dom.st_mudou, 0) = 0 AND NOT ()SQL" + obito + R"SQL()) AS elegivel_indicador,
           NULLIF(CONCAT_WS('; ',
             CASE WHEN cad.co_seq_fat_cad_individual IS NULL OR cad.co_dim_tipo_saida_cadastro IS DISTINCT FROM 3
                  THEN ')SQL" + no_registration_reason + R"SQL(' END,
             CASE WHEN cad.co_seq_fat_cad_individual IS NOT NULL AND COALESCE(dom.st_mudou, 0) = 1
                  THEN 'Mudança de território' END,
             CASE WHEN cad.co_seq_fat_cad_individual IS NOT NULL
                   AND UPPER(TRIM(COALESCE(cad.nu_micro_area, ''))) = 'FA' THEN 'Fora de área' END,
             CASE WHEN cad.co_seq_fat_cad_individual IS NOT NULL AND ev.nu_ine IS NULL
                  THEN 'Sem vínculo com eSF/eAP válida' END,
             CASE WHEN ()SQL" + obito + R"SQL() THEN 'Óbito' END), '') AS motivo_inelegibilidade)SQL";
}

// Adding zero keeps the value but makes an expression, which PostgreSQL cannot match to an index
// on the bare column. Use it for the date bounds that accompany a person lookup; the FILTER
// clauses compare the bare column, as they run on rows already read and choose no index.
std::string person_day(const std::string& column) { return "(" + column + " + 0)"; }

// The anthropometry of an activity is looked up by the activity's index for
// each participation found: the activity records grow faster than the
// municipality, so the planner's hash of all of them would too. Each child's
// procedures are read by the person index (a lateral read per child): the
// planner, counting one procedure with weight and height for the whole
// table, read all of it instead, a read that grows with the municipality.
std::string child_care_events(const std::string& children, const std::string& last) {
  // `children` must offer order_by, co_fat_cidadao_pec_ids, cns_t, cpf_t and the day keys
  // nasc_raw, d30_raw, d31_raw and m6_raw; `last` may refer to g. The two visit windows do not
  // overlap: for a birth on 2023-03-10, a visit on 20230409 is day 30 and counts in fvdt_30d, one
  // on 20230410 counts in fvdt_6m, which ends on 20230910. A visit without an ACS detail row is
  // taken as type 1. The __C2_PUERICULTURA__ mark is still in the text returned, so the whole
  // statement must pass through splice_c2_puericultura.
  return R"SQL(
ev_fai AS MATERIALIZED (
    SELECT g.order_by,
           COUNT(*) FILTER (WHERE cg.medico_enfermeiro AND __C2_PUERICULTURA__ AND fai.co_dim_tempo <= g.d30_raw) AS fai_a,
           COUNT(*) FILTER (WHERE cg.medico_enfermeiro AND __C2_PUERICULTURA__) AS fai_b,
           COUNT(*) FILTER (WHERE cg.antropometria AND fai.nu_peso IS NOT NULL AND fai.nu_altura IS NOT NULL) AS fai_c
      FROM )SQL" + children + R"SQL( g
      JOIN public.tb_fat_atendimento_individual fai
        ON fai.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids) AND )SQL" + person_day("fai.co_dim_tempo") +
         " BETWEEN g.nasc_raw AND " + last + R"SQL(
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = fai.co_dim_cbo_1
     GROUP BY g.order_by
),
ev_proc AS MATERIALIZED (
    SELECT g.order_by, COUNT(*) AS fp_c
      FROM )SQL" + children + R"SQL( g
      CROSS JOIN LATERAL (
        SELECT p.co_dim_cbo FROM public.tb_fat_proced_atend p
         WHERE p.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids) AND )SQL" + person_day("p.co_dim_tempo") +
         " BETWEEN g.nasc_raw AND " + last + R"SQL(
           AND p.nu_peso IS NOT NULL AND p.nu_altura IS NOT NULL
           AND )SQL" + matches("p.ds_filtro_procedimento", kProcAntropometria) + R"SQL(
      ) p
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = p.co_dim_cbo AND cg.antropometria
     GROUP BY g.order_by
),
ev_fac AS MATERIALIZED (
    SELECT g.order_by, COUNT(*) AS fac_c
      FROM )SQL" + children + R"SQL( g
      JOIN ()SQL" + participations(children, "g.nasc_raw", last) + R"SQL() pa ON pa.order_by = g.order_by
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = pa.co_dim_cbo AND cg.antropometria
      LEFT JOIN LATERAL (SELECT 1 AS sim FROM public.tb_fat_atvdd_coletiva_ext x
                          WHERE x.co_fat_atividade_coletiva = pa.co_fat_atividade_coletiva
                            AND x.st_prat_saude_antropometria = 1
                          LIMIT 1) xa ON TRUE
     WHERE (pa.nu_participante_peso IS NOT NULL AND pa.nu_participante_altura IS NOT NULL) OR xa.sim IS NOT NULL
     GROUP BY g.order_by
),
ev_vis AS MATERIALIZED (
    SELECT g.order_by,
           COUNT(*) FILTER (WHERE cg.antropometria AND v.nu_peso IS NOT NULL AND v.nu_altura IS NOT NULL) AS fvdt_c,
           COUNT(*) FILTER (WHERE cg.tacs_acs AND COALESCE(acs.co_tipo_visita, 1) = 1
                             AND (v.st_acomp_recem_nascido = 1 OR v.st_acomp_crianca = 1)
                             AND v.co_dim_tempo BETWEEN g.nasc_raw AND g.d30_raw) AS fvdt_30d,
           COUNT(*) FILTER (WHERE cg.tacs_acs AND COALESCE(acs.co_tipo_visita, 1) = 1
                             AND (v.st_acomp_recem_nascido = 1 OR v.st_acomp_crianca = 1)
                             AND v.co_dim_tempo BETWEEN g.d31_raw AND g.m6_raw) AS fvdt_6m,
           COUNT(*) FILTER (WHERE cg.tacs_acs AND COALESCE(acs.co_tipo_visita, 1) = 1
                             AND (v.st_acomp_recem_nascido = 1 OR v.st_acomp_crianca = 1)) AS fvdt_total
      FROM )SQL" + children + R"SQL( g
      JOIN public.tb_fat_visita_domiciliar v
        ON v.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids) AND )SQL" + person_day("v.co_dim_tempo") +
         " BETWEEN g.nasc_raw AND " + last + R"SQL(
      LEFT JOIN public.tb_visita_domiciliar_acs acs ON acs.co_unico_visita_domiciliar = v.nu_uuid_ficha
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = v.co_dim_cbo
     GROUP BY g.order_by
))SQL";
}

// The doses are chained per person and scheme (each at least 30 days after
// the one before, up to three) over the scheme's own days, which the chain
// carries along as an array: each step reads its own group, not every dose
// of the page. The MMR doses after the first birthday are counted per
// person in one pass, too.
std::string child_vaccines(const std::string& children, const std::string& last) {
  // doses refers to itself, so the statement needs WITH RECURSIVE. From one dose the chain takes
  // the earliest day at least 30 days later: of 10 May, 1 June, 9 June and 15 July it counts 10
  // May, 9 June and 15 July, and 1 June is passed over. MIN over no day still returns a row, hence
  // the null test that ends the chain. One code may serve several schemes, as '43' does for the
  // three penta parts and polio, and penta is the lowest of its three parts: 3, 3 and 2 give 2.
  return R"SQL(
vacinas AS (
    SELECT DISTINCT g.order_by, g.dt_nascimento,
           TO_DATE(vv.co_dim_tempo_vacina_aplicada::TEXT, 'YYYYMMDD') AS dia, TRIM(im.nu_identificador) AS codigo
      FROM )SQL" + children + R"SQL( g
      JOIN public.tb_fat_vacinacao fv ON fv.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids)
      JOIN public.tb_fat_vacinacao_vacina vv ON vv.co_fat_vacinacao = fv.co_seq_fat_vacinacao
      JOIN public.tb_dim_imunobiologico im ON im.co_seq_dim_imunobiologico = vv.co_dim_imunobiologico
     WHERE TRIM(im.nu_identificador) IN ('09', '17', '22', '24', '26', '29', '39', '42', '43', '46', '47', '56', '58',
                                         '59', '106', '107')
       AND )SQL" + person_day("vv.co_dim_tempo_vacina_aplicada") + " BETWEEN g.nasc_raw AND " + last + R"SQL(
),
vacina_esquema AS (
    SELECT DISTINCT v.order_by, m.esquema, v.dia
      FROM vacinas v
      JOIN (VALUES ('penta_dtp', '29'), ('penta_dtp', '39'), ('penta_dtp', '42'), ('penta_dtp', '43'),
                   ('penta_dtp', '46'), ('penta_dtp', '47'), ('penta_dtp', '58'),
                   ('penta_hepb', '09'), ('penta_hepb', '42'), ('penta_hepb', '43'),
                   ('penta_hib', '17'), ('penta_hib', '29'), ('penta_hib', '39'), ('penta_hib', '42'),
                   ('penta_hib', '43'),
                   ('polio', '22'), ('polio', '29'), ('polio', '43'), ('polio', '58'),
                   ('pneumo', '26'), ('pneumo', '59'), ('pneumo', '106'), ('pneumo', '107')) AS m(esquema, codigo)
        ON m.codigo = v.codigo
),
doses AS (
    SELECT order_by, esquema, MIN(dia) AS dia, 1 AS n, ARRAY_AGG(dia) AS dias
      FROM vacina_esquema
     GROUP BY order_by, esquema
    UNION ALL
    SELECT d.order_by, d.esquema, nx.dia, d.n + 1, d.dias
      FROM doses d
      CROSS JOIN LATERAL (SELECT MIN(u) AS dia FROM UNNEST(d.dias) u WHERE u >= d.dia + 30) nx
     WHERE d.n < 3 AND nx.dia IS NOT NULL
),
vacina_scr AS (
    SELECT v.order_by, LEAST(COUNT(DISTINCT v.dia), 2) AS scr
      FROM vacinas v
     WHERE v.codigo IN ('24', '56') AND v.dia >= (v.dt_nascimento + INTERVAL '12 months')::DATE
     GROUP BY v.order_by
),
ev_vac AS MATERIALIZED (
    SELECT g.order_by,
           LEAST(COALESCE(MAX(d.n) FILTER (WHERE d.esquema = 'penta_dtp'), 0),
                 COALESCE(MAX(d.n) FILTER (WHERE d.esquema = 'penta_hepb'), 0),
                 COALESCE(MAX(d.n) FILTER (WHERE d.esquema = 'penta_hib'), 0)) AS penta,
           COALESCE(MAX(d.n) FILTER (WHERE d.esquema = 'polio'), 0) AS polio,
           LEAST(COALESCE(MAX(d.n) FILTER (WHERE d.esquema = 'pneumo'), 0), 2) AS pneumo,
           COALESCE(MAX(s.scr), 0) AS scr
      FROM )SQL" + children + R"SQL( g
      LEFT JOIN doses d ON d.order_by = g.order_by
      LEFT JOIN vacina_scr s ON s.order_by = g.order_by
     GROUP BY g.order_by
))SQL";
}

// The collective-activity participations of the persons of `persons` (a
// relation with order_by, cns_t and cpf_t, aliased g) dated between two
// day-key expressions of g: one row per person and participation, with the
// person's order_by. The CNS match goes by the participation's CNS index,
// one lookup per person. The CPF match is on the trimmed column, which no
// index serves; but a trimmed text equals the person's CPF only when the
// column holds that CPF with blanks around it, and the column's width bounds
// how many: the person's spellings (the CPF itself alone for an 11-digit CPF
// in the PEC's 11-character column) are looked up by the CPF index, as one
// array per person (a join on each spelling lets the planner merge the whole
// index instead), rather than reading the whole table, which grows faster than the municipality. A column
// without a width falls back to reading the table once per page. A
// participation found by CNS and by CPF is one participation. The day key as
// an expression keeps the planner from reading a window of participations
// through the day index for each person instead.
std::string participations(const std::string& persons, const std::string& from, const std::string& to) {
  // PostgreSQL stores the width of a CHAR or VARCHAR column in atttypmod as the width plus 4, and
  // -1 for no width. A column of 11 characters has 15 and gives 11; one without a width gives
  // null, the value the last branch below tests for.
  static const std::string width =
      "(SELECT NULLIF(a.atttypmod, -1) - 4 FROM pg_catalog.pg_attribute a WHERE a.attrelid = "
      "'public.tb_fat_atvdd_coletiva_part'::REGCLASS AND a.attname = 'nu_cpf_participante')";
  // UNION compares whole rows, so the participation's own key must stay in this list: without it,
  // two participations with equal values would merge into one. The three branches share the list,
  // as UNION needs matching columns.
  const std::string columns =
      "SELECT g.order_by, q.co_seq_fat_atvdd_cltv_part, q.co_fat_atividade_coletiva, q.co_dim_cbo, "
      "q.co_dim_tipo_atividade, q.nu_participante_peso, q.nu_participante_altura FROM " + persons + " g ";
  const std::string window = person_day("q.co_dim_tempo") + " BETWEEN " + from + " AND " + to;
  // With a width of 14 and an 11-digit CPF there are 3 spare characters: 0 to 3 blanks in front,
  // each with what room remains behind, make 4 + 3 + 2 + 1 = 10 spellings. A null width makes
  // generate_series return nothing, so the array is empty and the third branch takes over; a known
  // width switches that branch off. A person with a null cns_t or cpf_t matches nothing on that
  // number, which is why the callers turn blanks into nulls first.
  return columns + "JOIN public.tb_fat_atvdd_coletiva_part q ON q.nu_participante_cns = g.cns_t::BPCHAR WHERE " +
         window + " UNION " + columns +
         "CROSS JOIN LATERAL (SELECT ARRAY(SELECT REPEAT(' ', b.antes) || g.cpf_t || REPEAT(' ', d.depois) "
         "FROM generate_series(0, " + width + " - LENGTH(g.cpf_t)) b(antes) "
         "CROSS JOIN LATERAL generate_series(0, " + width + " - LENGTH(g.cpf_t) - b.antes) d(depois)) AS grafias) v "
         "JOIN public.tb_fat_atvdd_coletiva_part q ON q.nu_cpf_participante = ANY(v.grafias) WHERE " + window +
         " UNION " +
         columns + "JOIN public.tb_fat_atvdd_coletiva_part q ON TRIM(q.nu_cpf_participante) = g.cpf_t WHERE " +
         width + " IS NULL AND " + window;
}

}  // namespace query_parts

using namespace query_parts;

namespace {

// The page's attendances are read once, with the columns the rest of the
// statement joins on: a second read of the attendance table, joined back to
// the page's keys, made the planner hash the whole table on every page.
std::string c1_page() {
  // Paging is done on raw attendances, before the rules on team, occupation, professional, type
  // and citizen. If 1000 are read and 640 pass, __page_total_rows is 1000 and the next last_id is
  // the highest of the 1000, so a page whose rows all fail still moves the cursor on. The final
  // LEFT JOIN then yields one row with the page figures and a null order_by. The registration is
  // the one valid in the attendance's own month and affects just the micro-area and
  // tem_cadastro_individual; eligibility is constant here.
  return std::string("WITH") + kUnidadesMunicipio + R"SQL(,
base_ids AS (
    SELECT fai.co_seq_fat_atd_ind, fai.co_dim_tempo, fai.co_fat_cidadao_pec, fai.co_dim_equipe_1, fai.co_dim_cbo_1,
           fai.co_dim_profissional_1, fai.co_dim_unidade_saude_1, fai.co_dim_tipo_atendimento
      FROM public.tb_fat_atendimento_individual fai
     WHERE fai.co_seq_fat_atd_ind > %(last_id)s::BIGINT
       AND fai.co_dim_tempo BETWEEN %(startQuadRaw)s::BIGINT AND %(endQuadRaw)s::BIGINT
       AND fai.co_dim_unidade_saude_1 IN (SELECT co_seq_dim_unidade_saude FROM unidades_municipio)
     ORDER BY fai.co_seq_fat_atd_ind
     LIMIT %(limit)s::BIGINT
),)SQL" + equipe_valida(false) + R"SQL(,
base_c1 AS (
    SELECT %(quadrimestre)s::TEXT AS quadrimestre,
           TO_DATE(fai.co_dim_tempo::TEXT, 'YYYYMMDD') AS dt_atendimento,
           fai.co_seq_fat_atd_ind::BIGINT AS order_by,
           fai.co_fat_cidadao_pec::BIGINT AS co_fat_cidadao_pec,
           ev.nu_ine, ev.no_equipe,
           COALESCE(NULLIF(TRIM(cad.nu_micro_area), ''), 'N/A') AS nu_micro_area,
           (cad.co_seq_fat_cad_individual IS NOT NULL) AS tem_cadastro_individual,
           TRUE AS cadastro_sem_saida, TRUE AS vinculado_equipe_valida, TRUE AS elegivel_indicador,
           NULL::TEXT AS motivo_inelegibilidade,
           cbo.nu_cbo, cbo.no_cbo,
           prof.nu_cns AS nu_cns_profissional, prof.no_profissional,
           us.nu_cnes, us.no_unidade_saude,
           ta.nu_identificador, ta.ds_tipo_atendimento,
           fcp.nu_cns AS nu_cns_cidadao, fcp.nu_cpf_cidadao,
           CASE WHEN COALESCE(fcp.co_dim_tempo_nascimento, 0) = 0 THEN NULL
                ELSE TO_DATE(fcp.co_dim_tempo_nascimento::TEXT, 'YYYYMMDD') END AS dt_nascimento,
           fcp.no_cidadao
      FROM base_ids fai
      LEFT JOIN equipe_valida ev ON ev.co_seq_dim_equipe = fai.co_dim_equipe_1
      LEFT JOIN public.tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = fai.co_dim_cbo_1
      LEFT JOIN public.tb_dim_profissional prof ON prof.co_seq_dim_profissional = fai.co_dim_profissional_1
      LEFT JOIN public.tb_dim_unidade_saude us ON us.co_seq_dim_unidade_saude = fai.co_dim_unidade_saude_1
      LEFT JOIN public.tb_dim_tipo_atendimento ta ON ta.co_seq_dim_tipo_atendimento = fai.co_dim_tipo_atendimento
      LEFT JOIN public.tb_fat_cidadao_pec fcp ON fcp.co_seq_fat_cidadao_pec = fai.co_fat_cidadao_pec
      LEFT JOIN LATERAL (
        SELECT ci.co_seq_fat_cad_individual, ci.nu_micro_area
          FROM public.tb_fat_cad_individual ci
         WHERE ci.co_fat_cidadao_pec = fai.co_fat_cidadao_pec
           AND ci.co_dim_tempo <= TO_CHAR((DATE_TRUNC('month', TO_DATE(fai.co_dim_tempo::TEXT, 'YYYYMMDD'))
                                           + INTERVAL '1 month - 1 day')::DATE, 'YYYYMMDD')::BIGINT
           AND ci.co_dim_tempo_validade >= TO_CHAR(DATE_TRUNC('month', TO_DATE(fai.co_dim_tempo::TEXT, 'YYYYMMDD')),
                                                   'YYYYMMDD')::BIGINT
           AND ci.st_ficha_inativa = 0
           AND (TRIM(ci.nu_cns) ~ '^[0-9]{15}$' OR TRIM(ci.nu_cpf_cidadao) ~ '^[0-9]{11}$')
         ORDER BY ci.co_seq_fat_cad_individual DESC
         LIMIT 1
      ) cad ON TRUE
     WHERE ev.nu_ine IS NOT NULL
       AND cbo.nu_cbo IN ('225142', '225170', '225130', '225125', '225250', '223565', '223505')
       AND TRIM(prof.nu_cns) ~ '^[0-9]{15}$'
       AND ta.nu_identificador IN ('1', '2', '4', '5', '6')
       AND (TRIM(fcp.nu_cns) ~ '^[0-9]{15}$' OR TRIM(fcp.nu_cpf_cidadao) ~ '^[0-9]{11}$')
),
page_info AS (
    SELECT COUNT(*)::INTEGER AS __page_total_rows,
           COALESCE(MAX(co_seq_fat_atd_ind), %(last_id)s::BIGINT)::BIGINT AS __page_next_last_id
      FROM base_ids
)
SELECT p.__page_total_rows, p.__page_next_last_id,
       b.quadrimestre,
       TO_CHAR(b.dt_atendimento, 'YYYY-MM') AS competencia,
       TO_CHAR(b.dt_atendimento, 'MM/YYYY') AS competencia_label,
       EXTRACT(MONTH FROM b.dt_atendimento)::INTEGER AS mes,
       EXTRACT(YEAR FROM b.dt_atendimento)::INTEGER AS ano,
       (DATE_TRUNC('month', b.dt_atendimento) + INTERVAL '1 month - 1 day')::DATE AS competencia_fim,
       b.order_by, b.co_fat_cidadao_pec, b.dt_atendimento, b.nu_cbo, b.no_cbo, b.nu_cns_profissional,
       b.no_profissional, b.nu_cnes, b.no_unidade_saude, b.nu_ine, b.no_equipe, b.nu_micro_area,
       b.nu_identificador, b.ds_tipo_atendimento,
       CASE WHEN b.nu_identificador IN ('1', '2') THEN 'Programada' ELSE 'Espontanea' END AS tipo_demanda,
       (b.nu_identificador IN ('1', '2')) AS is_numerador,
       (b.nu_identificador IN ('1', '2', '4', '5', '6')) AS is_denominador,
       b.tem_cadastro_individual, b.cadastro_sem_saida, b.vinculado_equipe_valida, b.elegivel_indicador,
       b.motivo_inelegibilidade, b.nu_cns_cidadao, b.nu_cpf_cidadao, b.dt_nascimento, b.no_cidadao
  FROM page_info p
  LEFT JOIN base_c1 b ON TRUE
 ORDER BY b.order_by NULLS LAST
)SQL";
}

// Gives the untyped names first and the typed ones after them, so a list that mixes types in
// another order needs several calls. With an empty second list `type` is not used.
std::vector<BatchColumn> columns(std::initializer_list<const char*> text, std::initializer_list<const char*> typed,
                                 const char* type) {
  std::vector<BatchColumn> out;
  for (const char* c : text) out.push_back({c, "text"});
  for (const char* c : typed) out.push_back({c, type});
  return out;
}

// `more` must be another vector than `to`: inserting a vector's own range into itself is
// undefined.
void append(std::vector<BatchColumn>& to, const std::vector<BatchColumn>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The eight leading columns common to the three lists, in the order of the page statements. It
// returns a new vector, which the caller extends.
std::vector<BatchColumn> shared_head() {
  return {{"quadrimestre", "text"}, {"competencia", "text"}, {"competencia_label", "text"}, {"mes", "integer"},
          {"ano", "integer"},       {"competencia_fim", "date"}, {"order_by", "bigint"},    {"co_fat_cidadao_pec", "bigint"}};
}

}  // namespace

// The statement holds named placeholders, among them last_id, limit, quadrimestre, startQuadRaw
// and endQuadRaw. The last two are day keys as YYYYMMDD numbers, unlike the dates startQuad and
// endQuad that C2 and C3 use.
std::string c1_page_sql() { return c1_page(); }

// The names and their order follow the final SELECT of c1_page without the two __page_ columns, so
// a column added there needs an entry here. The list is built on the first call and the reference
// stays valid from then on.
const std::vector<BatchColumn>& C1_INSERT_COLUMNS() {
  static const std::vector<BatchColumn> v = [] {
    auto out = shared_head();
    out.push_back({"dt_atendimento", "date"});
    append(out, columns({"nu_cbo", "no_cbo", "nu_cns_profissional", "no_profissional", "nu_cnes", "no_unidade_saude",
                         "nu_ine", "no_equipe", "nu_micro_area", "nu_identificador", "ds_tipo_atendimento",
                         "tipo_demanda"},
                        {"is_numerador", "is_denominador", "tem_cadastro_individual", "cadastro_sem_saida",
                         "vinculado_equipe_valida", "elegivel_indicador"},
                        "boolean"));
    append(out, columns({"motivo_inelegibilidade", "nu_cns_cidadao", "nu_cpf_cidadao"}, {}, "text"));
    out.push_back({"dt_nascimento", "date"});
    out.push_back({"no_cidadao", "text"});
    return out;
  }();
  return v;
}

// Stops with a message for the user when the code matches no unit. Without units the C1 page would
// be empty and the C2 and C3 registrations would not be found, which looks like missing data. Six
// digits are compared because the seventh is a check digit: 3550308 and 355030 are the same
// municipality.
void require_municipality_units(pec::Cursor& cur, const std::string& co_ibge) {
  cur.execute(
      "SELECT EXISTS (SELECT 1 FROM public.tb_unidade_saude us JOIN public.tb_localidade l "
      "ON l.co_localidade = us.co_localidade_endereco WHERE LEFT(l.co_ibge::TEXT, 6) = LEFT($1::TEXT, 6)) AS ok",
      {co_ibge});
  auto row = cur.fetchone();
  // The order of the tests matters: the type is checked before get<bool>, which throws a JSON
  // error on another type.
  if (!row || !(*row)["ok"].is_boolean() || !(*row)["ok"].get<bool>())
    throw common::UserError("Nenhuma unidade do municipio (IBGE " + co_ibge + ") encontrada no e-SUS.");
}

namespace query_parts {

// Whole codes between two "|" of a filter text; "X" stands for any run of
// digits and capital letters after a prefix.
std::string code_list(const std::string& alternatives) {
  // Returns a quoted SQL regular expression, ready to follow the ~ operator. "O14X|O752" becomes
  // '\|(O14[0-9A-Z]*|O752)\|', which finds |O14| and |O149|, while O752 needs its closing bar
  // right after it. The bars keep a code from matching inside a longer one.
  std::string out = "'\\|(";
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    // An X that begins an alternative stays a letter, since there is no prefix for it to extend.
    if (alternatives[i] == 'X' && i > 0 && alternatives[i - 1] != '|') out += "[0-9A-Z]*";
    else out.push_back(alternatives[i]);
  }
  return out + ")\\|'";
}

// These seven codes also select the pregnancy problems in pregnancy.cpp, where they are written
// out separately; a code added to one list does not reach the other.
const std::string& CIAP_PRENATAL() {
  static const std::string s = code_list("W03|W78|W79|W81|W84|W85|ABP001");
  return s;
}
const std::string& CIAP_PUERPERIO() {
  static const std::string s = code_list("48|49|P29|W18|W19|W70|W90|W91|W92|W93|W94|W95|W96|ABP002");
  return s;
}
// Codes ending in X cover their subcodes, the others are exact. The plain SQL pattern in
// pregnancy.cpp covers the same chapters as a prefix test on a single code, so it too must be kept
// in step by hand.
const std::string& CID_PRENATAL() {
  static const std::string s = code_list(
      "O1[0-6]X|O2[0-6]X|O28X|O29X|O3[0-6]X|O40X|O41X|O43X|O44X|O46X|O47X|O48X|O752|O753|O98X|O99[0-7]X|Z321|Z33X|"
      "Z34X|Z35X|Z36X|Z640");
  return s;
}
// O10, O266, O98 and most of O99 fall under CID_PRENATAL as well. A puerperal match rules an
// attendance out of the pre-natal consultations in c3_evidence, so one with such a code is not
// counted among them.
const std::string& CID_PUERPERIO() {
  static const std::string s = code_list(
      "F53X|M830|O10X|O152|O266|O722|O723|O85X|O86X|O87X|O90X|O91X|O92X|O94X|O98X|O99X|Z37X|Z38X|Z39X");
  return s;
}
// Together with kCiapExclusao this feeds count_c3_exclusao. One doctor or nurse attendance with
// such a code in the pregnancy's read window is enough for c3_page to drop the row.
const std::string& CID_EXCLUSAO() {
  static const std::string s = code_list("O02X|O03X|O04X|O05X|O06X|Z303");
  return s;
}

// `list` is a quoted pattern such as code_list returns. COALESCE makes a null column give false
// instead of null. That matters where the result is negated: NOT null is null, and a FILTER would
// then discard a pre-natal consultation just because its other code column is empty.
std::string matches(const std::string& column, const std::string& list) {
  return "COALESCE(" + column + ", '') ~ " + list;
}

// page_conditions is pasted directly before the key test, so when it is not empty it must end in
// AND. With last_id 500, limit 2 and keys 501, 507 and 520, the page holds 501 and 507, the total
// is 2 and the next last_id is 507. An empty page returns last_id unchanged instead of null.
// order_by must be unique in the source, or rows sharing the key at the cut would be skipped by
// the next page.
std::string c3_keyset_page(const C3Shape& shape) {
  return R"SQL(
target_ids AS (
    SELECT *
      FROM )SQL" + shape.page_source + R"SQL(
     WHERE )SQL" + shape.page_conditions + R"SQL(order_by > %(last_id)s::BIGINT
     ORDER BY order_by
     LIMIT %(limit)s::BIGINT
),
page_info AS (
    SELECT COUNT(*)::INTEGER AS __page_total_rows,
           COALESCE(MAX(order_by), %(last_id)s::BIGINT)::BIGINT AS __page_next_last_id
      FROM target_ids
))SQL";
}

// Gives the page's pregnancies their registration, team, eligibility and window limits, one row
// for each row of target_ids. extra_keys follows the last column with no comma between, so it must
// bring its own.
std::string c3_base_gestante(const C3Shape& shape) {
  const std::string big = shape.typed_keys ? "::BIGINT" : "", text = shape.typed_keys ? "::TEXT" : "";
  // The limits are computed as dates and then turned into day keys, because day keys cannot be
  // added to: 20241021 + 42 is no day. A dt_dum of 2024-01-01 with an estimated dt_parto of
  // 2024-10-21 gives t1_fim_raw 20240401, dtpa_inicio_raw 20240520, t3_inicio_raw 20240715 and
  // fim_raw 20241202. Blank CNS and CPF become null in cns_t and cpf_t, so the activity lookup
  // cannot match them.
  return R"SQL(
base_gestante AS (
    SELECT tg.order_by)SQL" + big + R"SQL( AS order_by, tg.co_fat_cidadao_pec)SQL" + big + R"SQL( AS co_fat_cidadao_pec,
           tg.co_fat_cidadao_pec_ids, tg.co_cidadao)SQL" + big + R"SQL( AS co_cidadao, tg.no_cidadao, tg.nu_cpf_cidadao,
           tg.nu_cns_cidadao, tg.dt_nascimento, tg.dt_dum, tg.dt_parto, tg.fim_gestacao_estimado,
           (tg.dt_parto + 42) AS dt_fim_puerperio,
           us.nu_cnes)SQL" + text + R"SQL( AS nu_cnes, us.no_unidade_saude, ev.nu_ine, ev.no_equipe, cad.nu_micro_area,
           ev.tipo_equipe,)SQL" +
         eligibility_columns("tg.st_faleceu = '1'", shape.no_registration_reason) + R"SQL(,
           NULLIF(TRIM(tg.nu_cns_cidadao), '') AS cns_t,
           NULLIF(TRIM(tg.nu_cpf_cidadao), '') AS cpf_t,
           TO_CHAR(tg.dt_dum, 'YYYYMMDD')::BIGINT AS dum_raw,
           TO_CHAR(tg.dt_parto, 'YYYYMMDD')::BIGINT AS parto_raw,
           TO_CHAR(tg.dt_parto + 42, 'YYYYMMDD')::BIGINT AS fim_raw,
           TO_CHAR(tg.dt_dum + 91, 'YYYYMMDD')::BIGINT AS t1_fim_raw,
           TO_CHAR(tg.dt_dum + 196, 'YYYYMMDD')::BIGINT AS t3_inicio_raw,
           TO_CHAR(tg.dt_dum + 140, 'YYYYMMDD')::BIGINT AS dtpa_inicio_raw)SQL" +
         shape.extra_keys + R"SQL(
      FROM target_ids tg)SQL" +
         registration_joins("tg.co_fat_cidadao_pec_ids", shape.registration_first, shape.registration_last) + R"SQL(
))SQL";
}

// Writes six CTEs, one per kind of record, each grouped to one row per pregnancy. A pregnancy
// without records of a kind has no row there, and c3_counts turns the gap into zeros. ev_fai must
// stay ahead of ev_vis, which reads the first consultation from it; a WITH without RECURSIVE sees
// earlier CTEs only. The counts are kept in separate CTEs because joining the record tables to
// each other would multiply their rows.
std::string c3_evidence(const C3Shape& shape) {
  const std::string ciaps = "a.ds_filtro_ciaps", cids = "a.ds_filtro_cids";
  const std::string prenatal = "(" + matches(ciaps, CIAP_PRENATAL()) + " OR " + matches(cids, CID_PRENATAL()) + ")";
  const std::string puerperio = "(" + matches(ciaps, CIAP_PUERPERIO()) + " OR " + matches(cids, CID_PUERPERIO()) + ")";
  const std::string exclusao = "(" + matches(ciaps, kCiapExclusao) + " OR " + matches(cids, CID_EXCLUSAO()) + ")";
  // Both texts are tested as one, so an exam counts whether it was requested or evaluated. Each
  // needs its own COALESCE, since joining a null to a text gives null.
  const std::string exams = "(COALESCE(a.ds_filtro_proced_avaliados, '') || COALESCE(a.ds_filtro_proced_solicitados, ''))";
  const std::string proc = "p.ds_filtro_procedimento";
  const std::string& gest_end = shape.gestation_end;
  // Both ends are included. It takes any day expression: the FILTER clauses pass the bare column,
  // the dental join passes it through person_day.
  auto in_gestation = [&](const std::string& col) { return col + " BETWEEN g.dum_raw AND " + gest_end; };
  // Serves both the earliest date and the count, so primeira_raw is null exactly when fai_b is 0.
  // An attendance that also carries a puerperal or exclusion code is left out, even when a
  // pre-natal code is present.
  const std::string first_consult = "cg.medico_enfermeiro AND " + prenatal + " AND NOT " + puerperio + " AND NOT " +
                                    exclusao + " AND " + in_gestation("a.co_dim_tempo");
  // Counts attendances, not exams: one that both requests and evaluates the same test adds 1. The
  // flag exames_c3 limits it to the occupations of that group.
  auto exam = [&](const std::string& from, const std::string& to, const char* list) {
    return "COUNT(*) FILTER (WHERE cg.exames_c3 AND a.co_dim_tempo BETWEEN " + from + " AND " + to + "\n" +
           "                             AND " + exams + " ~ " + list + ")";
  };
  auto proc_exam = [&](const std::string& from, const std::string& to, const char* list) {
    return "COUNT(*) FILTER (WHERE cg.exames_c3 AND p.co_dim_tempo BETWEEN " + from + " AND " + to + "\n" +
           "                             AND " + matches(proc, list) + ")";
  };
  // The end of the first-trimester window for attendances comes from the shape, whereas procedures
  // use g.t1_fim_raw, 91 days after dt_dum. Changing one does not move the other.
  const std::string& t1 = shape.attendance_t1_end;
  // A visit without an ACS detail row counts as type 1, because the detail is joined with a LEFT
  // JOIN.
  const std::string agent_visit = "cg.tacs_acs AND COALESCE(acs.co_tipo_visita, 1) = 1";
  // Visits count from the first pre-natal consultation, not from dt_dum. With that consultation on
  // 20240220, visits on 20240210, 20240220 and 20240515 give fvdt_e 2 and an interval of 85 days.
  // Without a consultation the count is 0, and the interval falls back to 0 through COALESCE.
  const std::string pregnancy_visit =
      agent_visit + " AND f.primeira_raw IS NOT NULL AND v.co_dim_tempo BETWEEN f.primeira_raw AND " + gest_end;
  const std::string& source = shape.evidence_source;
  const std::string vaccine_code = shape.trim_vaccine_code ? "TRIM(im.nu_identificador)" : "im.nu_identificador";
  // read_end limits which rows are read, the FILTER windows what they count for. It must reach
  // g.fim_raw, or the puerperal counts fai_i and fvdt_j lose records; procedure_read_end needs to
  // reach just the end of the gestation. The exclusion count has no window of its own and so
  // covers the whole read. Activity details are tested with EXISTS, which cannot multiply a
  // participation, and activities are limited to types 5 and 6, with or without a leading zero.
  return R"SQL(
ev_fai AS MATERIALIZED (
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
           )SQL" + exam("g.dum_raw", t1, kProcSifilis) + R"SQL( AS sif_1t,
           )SQL" + exam("g.dum_raw", t1, kProcHiv) + R"SQL( AS hiv_1t,
           )SQL" + exam("g.dum_raw", t1, kProcHbv) + R"SQL( AS hbv_1t,
           )SQL" + exam("g.dum_raw", t1, kProcHcv) + R"SQL( AS hcv_1t,
           )SQL" + exam("g.t3_inicio_raw", gest_end, kProcSifilis) + R"SQL( AS sif_3t,
           )SQL" + exam("g.t3_inicio_raw", gest_end, kProcHiv) + R"SQL( AS hiv_3t
      FROM )SQL" + source + R"SQL( g
      JOIN public.tb_fat_atendimento_individual a
        ON a.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids) AND )SQL" + person_day("a.co_dim_tempo") +
         " BETWEEN g.dum_raw AND " +
         shape.read_end + R"SQL(
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = a.co_dim_cbo_1
     GROUP BY g.order_by
),
ev_proc AS MATERIALIZED (
    SELECT g.order_by,
           COUNT(*) FILTER (WHERE cg.procedimento_pa AND )SQL" + proc + R"SQL( LIKE '%%|0301100039|%%'
                             AND p.nu_pressao_sistolica IS NOT NULL AND p.nu_pressao_diastolica IS NOT NULL
                             AND )SQL" + in_gestation("p.co_dim_tempo") + R"SQL() AS fp_c,
           COUNT(*) FILTER (WHERE cg.antropometria AND p.nu_peso IS NOT NULL AND p.nu_altura IS NOT NULL
                             AND )SQL" + matches(proc, kProcAntropometria) + " AND " + in_gestation("p.co_dim_tempo") +
         R"SQL() AS fp_d,
           COUNT(*) FILTER (WHERE cg.saude_bucal AND )SQL" + in_gestation("p.co_dim_tempo") + R"SQL() AS fp_k,
           )SQL" + proc_exam("g.dum_raw", "g.t1_fim_raw", kProcSifilis) + R"SQL( AS sif_1t,
           )SQL" + proc_exam("g.dum_raw", "g.t1_fim_raw", kProcHiv) + R"SQL( AS hiv_1t,
           )SQL" + proc_exam("g.dum_raw", "g.t1_fim_raw", kProcHbv) + R"SQL( AS hbv_1t,
           )SQL" + proc_exam("g.dum_raw", "g.t1_fim_raw", kProcHcv) + R"SQL( AS hcv_1t,
           )SQL" + proc_exam("g.t3_inicio_raw", gest_end, kProcSifilis) + R"SQL( AS sif_3t,
           )SQL" + proc_exam("g.t3_inicio_raw", gest_end, kProcHiv) + R"SQL( AS hiv_3t
      FROM )SQL" + source + R"SQL( g
      JOIN public.tb_fat_proced_atend p
        ON p.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids) AND )SQL" + person_day("p.co_dim_tempo") +
         " BETWEEN g.dum_raw AND " +
         shape.procedure_read_end + R"SQL(
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = p.co_dim_cbo
     GROUP BY g.order_by
),
ev_fac AS MATERIALIZED (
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
      FROM )SQL" + source + R"SQL( g
      JOIN ()SQL" + participations(source, "g.dum_raw", gest_end) + R"SQL() pa ON pa.order_by = g.order_by
      JOIN public.tb_dim_tipo_atividade ta ON ta.co_seq_dim_tipo_atividade = pa.co_dim_tipo_atividade
                                          AND ta.nu_identificador IN ('5', '05', '6', '06')
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = pa.co_dim_cbo
     GROUP BY g.order_by
),
ev_vis AS MATERIALIZED (
    SELECT g.order_by,
           COUNT(*) FILTER (WHERE cg.antropometria AND v.nu_peso IS NOT NULL AND v.nu_altura IS NOT NULL
                             AND )SQL" + in_gestation("v.co_dim_tempo") + R"SQL() AS fvdt_d,
           COUNT(*) FILTER (WHERE )SQL" + pregnancy_visit + R"SQL() AS fvdt_e,
           COUNT(*) FILTER (WHERE )SQL" + agent_visit + R"SQL(
                             AND v.co_dim_tempo BETWEEN g.parto_raw AND g.fim_raw) AS fvdt_j,
           COALESCE(MAX(TO_DATE(v.co_dim_tempo::TEXT, 'YYYYMMDD')) FILTER (WHERE )SQL" + pregnancy_visit + R"SQL()
                    - MIN(TO_DATE(v.co_dim_tempo::TEXT, 'YYYYMMDD')) FILTER (WHERE )SQL" + pregnancy_visit + R"SQL(), 0)
             AS fvdt_e_intervalo
      FROM )SQL" + source + R"SQL( g
      LEFT JOIN ev_fai f ON f.order_by = g.order_by
      JOIN public.tb_fat_visita_domiciliar v
        ON v.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids) AND )SQL" + person_day("v.co_dim_tempo") +
         " BETWEEN g.dum_raw AND " +
         shape.read_end + R"SQL(
      LEFT JOIN public.tb_visita_domiciliar_acs acs ON acs.co_unico_visita_domiciliar = v.nu_uuid_ficha
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = v.co_dim_cbo
     GROUP BY g.order_by
),
ev_vac AS MATERIALIZED (
    SELECT g.order_by, COUNT(*) AS dtpa
      FROM )SQL" + source + R"SQL( g
      JOIN public.tb_fat_vacinacao fv ON fv.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids)
      JOIN public.tb_fat_vacinacao_vacina vv ON vv.co_fat_vacinacao = fv.co_seq_fat_vacinacao
      JOIN public.tb_dim_imunobiologico im ON im.co_seq_dim_imunobiologico = vv.co_dim_imunobiologico
     WHERE )SQL" + vaccine_code + R"SQL( = '57'
       AND )SQL" + person_day("vv.co_dim_tempo_vacina_aplicada") + " BETWEEN g.dtpa_inicio_raw AND " + gest_end +
         R"SQL(
     GROUP BY g.order_by
),
ev_odonto AS MATERIALIZED (
    SELECT g.order_by, COUNT(*) AS fao_k
      FROM )SQL" + source + R"SQL( g
      JOIN public.tb_fat_atendimento_odonto o
        ON o.co_fat_cidadao_pec = ANY(g.co_fat_cidadao_pec_ids) AND )SQL" + in_gestation(person_day("o.co_dim_tempo")) + R"SQL(
      JOIN cbo_grupos cg ON cg.co_seq_dim_cbo = o.co_dim_cbo_1 AND cg.saude_bucal
     GROUP BY g.order_by
))SQL";
}

// Returns the tail of a SELECT: the count columns, then FROM base_gestante b and the joins. The
// caller writes the columns before it, ending in a comma, and may use the aliases declared here,
// as c3_page does with f.primeira_raw.
std::string c3_counts(const C3Shape& shape) {
  // The interval column exists just when the shape names it; the name is then used as the column's
  // alias.
  const std::string interval =
      shape.visit_interval_column.empty()
          ? std::string()
          : "\n           COALESCE(vi.fvdt_e_intervalo, 0)::INTEGER AS " + shape.visit_interval_column + ",";
  // Exams add up across attendances and procedures, so a syphilis test found in either one is
  // enough for the thresholds of 1. The join starts from base_gestante, not from the evidence, so
  // pregnancies without evidence stay in the result with zeros.
  return R"SQL(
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
         interval + R"SQL(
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
      LEFT JOIN ev_odonto od ON od.order_by = b.order_by)SQL";
}

}  // namespace query_parts

namespace {

// Narrows the canonical pregnancies to those whose 42 days after delivery end in the quadrimestre,
// keeping one per citizen and month of that end: a recorded outcome beats an estimated one, then
// the latest dt_dum wins. The page is cut from these candidates. Rows with an exclusion code fall
// out after paging, so a page may return fewer rows than __page_total_rows while its last_id still
// moves past them.
std::string c3_page() {
  C3Shape shape;
  // The registration is judged in the month in which the puerperium ends. An end on 2024-12-02
  // gives 20241201 here and 20241231 below, whatever team the person had earlier in the pregnancy.
  shape.registration_first = "TO_CHAR(DATE_TRUNC('month', tg.dt_fim_puerperio), 'YYYYMMDD')::BIGINT";
  shape.registration_last =
      "TO_CHAR((DATE_TRUNC('month', tg.dt_fim_puerperio) + INTERVAL '1 month - 1 day')::DATE, 'YYYYMMDD')::BIGINT";
  // Evidence is read for eligible rows alone, which saves the record lookups of the others. Those
  // keep zero counts, including a zero exclusion count, so they remain in the result with their
  // reason and 0 points.
  shape.evidence_source = "elegiveis";
  // The final SELECT below and C3_INSERT_COLUMNS name this column too; a change must reach all
  // three.
  shape.visit_interval_column = "count_c3_fvdt_e_intervalo_dias";
  // The order of the fragments follows what they read: the base row needs units, teams and
  // target_ids, and the evidence needs cbo_grupos and elegiveis. The first-consultation date can
  // be null, which makes pratica_a_ok null for an eligible row. The CASE in the points takes that
  // as 0 and the final IS TRUE turns it into false; the other flags compare counts that are never
  // null and need no such step. A page without scored rows still returns one row, with a null
  // order_by.
  return "WITH" + sql_gestacoes_canonicas("%(endQuad)s::DATE") + "," + kUnidadesMunicipio + "," + equipe_valida(true) +
         "," + kCboGrupos + R"SQL(,
c3_candidatas AS (
    SELECT DISTINCT ON (g.co_cidadao, DATE_TRUNC('month', g.dt_parto + 42))
           g.*, (g.dt_parto + 42) AS dt_fim_puerperio
      FROM c3_gestacoes_canonicas g
     WHERE g.dt_parto + 42 BETWEEN %(startQuad)s::DATE AND %(endQuad)s::DATE
     ORDER BY g.co_cidadao, DATE_TRUNC('month', g.dt_parto + 42), g.fim_gestacao_estimado ASC, g.dt_dum DESC,
              g.order_by DESC
),)SQL" + c3_keyset_page(shape) + "," + c3_base_gestante(shape) + R"SQL(,
elegiveis AS (
    SELECT * FROM base_gestante WHERE elegivel_indicador
),)SQL" + c3_evidence(shape) + R"SQL(,
contagens AS (
    SELECT b.*,
           CASE WHEN f.primeira_raw IS NULL THEN NULL ELSE TO_DATE(f.primeira_raw::TEXT, 'YYYYMMDD') END
             AS dt_primeira_consulta,)SQL" + c3_counts(shape) + R"SQL(
),
praticas AS (
    SELECT c.*,
           (c.elegivel_indicador AND c.dt_primeira_consulta <= c.dt_dum + 84) AS pratica_a_ok,
           (c.elegivel_indicador AND c.count_c3_fai_b >= 7) AS pratica_b_ok,
           (c.elegivel_indicador AND c.count_c3_fai_c + c.count_c3_fp_c >= 7) AS pratica_c_ok,
           (c.elegivel_indicador AND c.count_c3_fai_d + c.count_c3_fp_d + c.count_c3_fac_d + c.count_c3_fvdt_d >= 7)
             AS pratica_d_ok,
           (c.elegivel_indicador AND (COALESCE(c.tipo_equipe, '') = '76' OR c.count_c3_fvdt_e >= 3)) AS pratica_e_ok,
           (c.elegivel_indicador AND COALESCE(c.tipo_equipe, '') = '76') AS pratica_e_dispensada,
           (c.elegivel_indicador AND c.count_c3_fv_dtpa_f >= 1) AS pratica_f_ok,
           (c.elegivel_indicador AND c.count_c3_g_sifilis_1t >= 1 AND c.count_c3_g_hiv_1t >= 1
            AND c.count_c3_g_hbv_1t >= 1 AND c.count_c3_g_hcv_1t >= 1) AS pratica_g_ok,
           (c.elegivel_indicador AND c.count_c3_h_sifilis_3t >= 1 AND c.count_c3_h_hiv_3t >= 1) AS pratica_h_ok,
           (c.elegivel_indicador AND c.count_c3_fai_i >= 1) AS pratica_i_ok,
           (c.elegivel_indicador AND (COALESCE(c.tipo_equipe, '') = '76' OR c.count_c3_fvdt_j >= 1)) AS pratica_j_ok,
           (c.elegivel_indicador AND COALESCE(c.tipo_equipe, '') = '76') AS pratica_j_dispensada,
           (c.elegivel_indicador AND c.count_c3_fao_k + c.count_c3_fp_k + c.count_c3_fac_k >= 1) AS pratica_k_ok
      FROM contagens c
     WHERE c.count_c3_exclusao = 0
),
scored AS (
    SELECT p.*,
           (CASE WHEN p.pratica_a_ok THEN 10 ELSE 0 END
            + 9 * ((p.pratica_b_ok)::INTEGER + (p.pratica_c_ok)::INTEGER + (p.pratica_d_ok)::INTEGER
                   + (p.pratica_e_ok)::INTEGER + (p.pratica_f_ok)::INTEGER + (p.pratica_g_ok)::INTEGER
                   + (p.pratica_h_ok)::INTEGER + (p.pratica_i_ok)::INTEGER + (p.pratica_j_ok)::INTEGER
                   + (p.pratica_k_ok)::INTEGER))::INTEGER AS pontos,
           LEAST(GREATEST(p.dt_fim_puerperio, %(startQuad)s::DATE), %(endQuad)s::DATE) AS dt_competencia
      FROM praticas p
)
SELECT pi.__page_total_rows, pi.__page_next_last_id,
       %(quadrimestre)s::TEXT AS quadrimestre,
       TO_CHAR(s.dt_competencia, 'YYYY-MM') AS competencia,
       TO_CHAR(s.dt_competencia, 'MM/YYYY') AS competencia_label,
       EXTRACT(MONTH FROM s.dt_competencia)::INTEGER AS mes,
       EXTRACT(YEAR FROM s.dt_competencia)::INTEGER AS ano,
       (DATE_TRUNC('month', s.dt_competencia) + INTERVAL '1 month - 1 day')::DATE AS competencia_fim,
       s.order_by::BIGINT AS order_by, s.co_fat_cidadao_pec::BIGINT AS co_fat_cidadao_pec,
       s.co_cidadao::BIGINT AS co_cidadao, s.no_cidadao, s.nu_cpf_cidadao, s.nu_cns_cidadao, s.dt_nascimento,
       s.dt_dum, s.dt_parto, s.dt_fim_puerperio, s.dt_primeira_consulta,
       ROUND((s.dt_primeira_consulta - s.dt_dum)::NUMERIC / 7, 2) AS ig_primeira_consulta,
       s.nu_cnes, s.no_unidade_saude, s.nu_ine, s.no_equipe, s.nu_micro_area, s.tipo_equipe,
       s.tem_cadastro_individual, s.cadastro_sem_saida, s.vinculado_equipe_valida, s.fora_area, s.mudou_territorio,
       s.obito, s.elegivel_indicador, s.motivo_inelegibilidade,
       s.count_c3_fai_b, s.count_c3_fai_i, s.count_c3_fai_c, s.count_c3_fp_c, s.count_c3_fai_d, s.count_c3_fp_d,
       s.count_c3_fac_d, s.count_c3_fvdt_d, s.count_c3_fvdt_e, s.count_c3_fvdt_j, s.count_c3_fvdt_e_intervalo_dias,
       s.count_c3_fv_dtpa_f, s.count_c3_g_sifilis_1t, s.count_c3_g_hiv_1t, s.count_c3_g_hbv_1t, s.count_c3_g_hcv_1t,
       s.count_c3_h_sifilis_3t, s.count_c3_h_hiv_3t, s.count_c3_fao_k, s.count_c3_fp_k, s.count_c3_fac_k,
       s.count_c3_exclusao,
       s.pratica_a_ok IS TRUE AS pratica_a_ok, s.pratica_b_ok, s.pratica_c_ok, s.pratica_d_ok, s.pratica_e_ok,
       s.pratica_e_dispensada, s.pratica_f_ok, s.pratica_g_ok, s.pratica_h_ok, s.pratica_i_ok, s.pratica_j_ok,
       s.pratica_j_dispensada, s.pratica_k_ok,
       s.pontos, s.pontos::NUMERIC(6,2) AS percentual
  FROM page_info pi
  LEFT JOIN scored s ON TRUE
 ORDER BY s.order_by NULLS LAST
)SQL";
}

}  // namespace

// Besides last_id, limit and quadrimestre the statement needs startQuad and endQuad; endQuad is
// also the reference date up to which pregnancies are known.
std::string c3_page_sql() { return c3_page(); }

// Follows the final SELECT of c3_page in name and order, without the __page_ columns.
const std::vector<BatchColumn>& C3_INSERT_COLUMNS() {
  static const std::vector<BatchColumn> v = [] {
    auto out = shared_head();
    out.push_back({"co_cidadao", "bigint"});
    append(out, columns({"no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao"}, {}, "text"));
    append(out, columns({}, {"dt_nascimento", "dt_dum", "dt_parto", "dt_fim_puerperio", "dt_primeira_consulta"}, "date"));
    // Weeks from dt_dum to the first consultation, with two decimals: 2024-01-01 to 2024-02-20 is
    // 50 days, or 7.14. Null when there was no consultation.
    out.push_back({"ig_primeira_consulta", "numeric"});
    append(out, columns({"nu_cnes", "no_unidade_saude", "nu_ine", "no_equipe", "nu_micro_area", "tipo_equipe"},
                        {"tem_cadastro_individual", "cadastro_sem_saida", "vinculado_equipe_valida", "fora_area",
                         "mudou_territorio", "obito", "elegivel_indicador"},
                        "boolean"));
    out.push_back({"motivo_inelegibilidade", "text"});
    // The numbers behind the practice flags. Practice d, for example, adds four of them: fai_d 4,
    // fp_d 1, fac_d 0 and fvdt_d 2 make 7 and meet it.
    append(out, columns({}, {"count_c3_fai_b", "count_c3_fai_i", "count_c3_fai_c", "count_c3_fp_c", "count_c3_fai_d",
                             "count_c3_fp_d", "count_c3_fac_d", "count_c3_fvdt_d", "count_c3_fvdt_e",
                             "count_c3_fvdt_j", "count_c3_fvdt_e_intervalo_dias", "count_c3_fv_dtpa_f",
                             "count_c3_g_sifilis_1t", "count_c3_g_hiv_1t", "count_c3_g_hbv_1t", "count_c3_g_hcv_1t",
                             "count_c3_h_sifilis_3t", "count_c3_h_hiv_3t", "count_c3_fao_k", "count_c3_fp_k",
                             "count_c3_fac_k", "count_c3_exclusao"},
                        "integer"));
    // Practice a needs the first consultation within 84 days of dt_dum, by 2024-03-25 for
    // 2024-01-01. Practices g and h need each of their exams at least once, so a missing one
    // cannot be made up by repeating another. For a team of type '76', e and j are met without
    // visits and marked as dispensada; for other types they need 3 visits and 1 visit.
    append(out, columns({}, {"pratica_a_ok", "pratica_b_ok", "pratica_c_ok", "pratica_d_ok", "pratica_e_ok",
                             "pratica_e_dispensada", "pratica_f_ok", "pratica_g_ok", "pratica_h_ok", "pratica_i_ok",
                             "pratica_j_ok", "pratica_j_dispensada", "pratica_k_ok"},
                        "boolean"));
    // Practice a is worth 10 points and b to k 9 each: 10 + 9 * 10 = 100. That is why percentual
    // can be the same number as pontos; other weights must keep the sum at 100.
    out.push_back({"pontos", "integer"});
    out.push_back({"percentual", "numeric"});
    return out;
  }();
  return v;
}

namespace {

// The children who turn two in the quadrimestre are found by the birth-date
// index through a range a little wider than theirs (a 29 February birthday
// moves a day), the exact test kept: not by reading every citizen.
std::string c2_page() {
  // RECURSIVE is there for the vaccine dose chain of child_vaccines. A citizen with several PEC
  // keys is one child: the highest key serves as order_by and paging key, and the array of keys
  // finds the records under the others. CPF and CNS come from the registration and fall back to
  // the citizen's. The registration is judged in the month of the second birthday, and evidence is
  // read up to that birthday. Ineligible children get no evidence but stay in the result with zero
  // counts.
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
       AND (c.dt_nascimento + INTERVAL '2 years')::DATE BETWEEN %(startQuad)s::DATE AND %(endQuad)s::DATE
       AND c.dt_nascimento BETWEEN (%(startQuad)s::DATE - INTERVAL '2 years 2 days')::DATE
                               AND (%(endQuad)s::DATE - INTERVAL '2 years' + INTERVAL '2 days')::DATE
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
),)SQL" + kUnidadesMunicipio + "," + equipe_valida(true) + "," + kCboGrupos + R"SQL(,
base_child AS (
    SELECT tg.co_fat_cidadao_pec AS order_by, tg.co_fat_cidadao_pec, tg.co_fat_cidadao_pec_ids, tg.co_cidadao,
           tg.no_cidadao,
           COALESCE(NULLIF(TRIM(cad.nu_cpf_cidadao), ''), tg.nu_cpf) AS nu_cpf_cidadao,
           COALESCE(NULLIF(TRIM(cad.nu_cns), ''), tg.nu_cns) AS nu_cns_cidadao,
           tg.dt_nascimento, tg.dt_dois_anos,
           us.nu_cnes, us.no_unidade_saude, ev.nu_ine, ev.no_equipe, cad.nu_micro_area, ev.tipo_equipe,)SQL" +
                    eligibility_columns("tg.st_faleceu = '1'") + R"SQL(,
           TO_CHAR(tg.dt_nascimento, 'YYYYMMDD')::BIGINT AS nasc_raw,
           TO_CHAR(tg.dt_nascimento + 30, 'YYYYMMDD')::BIGINT AS d30_raw,
           TO_CHAR(tg.dt_nascimento + 31, 'YYYYMMDD')::BIGINT AS d31_raw,
           TO_CHAR((tg.dt_nascimento + INTERVAL '6 months')::DATE, 'YYYYMMDD')::BIGINT AS m6_raw,
           TO_CHAR(tg.dt_dois_anos, 'YYYYMMDD')::BIGINT AS dois_raw
      FROM target_ids tg)SQL" +
                    registration_joins("tg.co_fat_cidadao_pec_ids",
                                       "TO_CHAR(DATE_TRUNC('month', tg.dt_dois_anos), 'YYYYMMDD')::BIGINT",
                                       "TO_CHAR((DATE_TRUNC('month', tg.dt_dois_anos) + INTERVAL '1 month - 1 day')"
                                       "::DATE, 'YYYYMMDD')::BIGINT") +
                    R"SQL(
),
elegiveis AS (
    SELECT *, NULLIF(TRIM(nu_cns_cidadao), '') AS cns_t, NULLIF(TRIM(nu_cpf_cidadao), '') AS cpf_t
      FROM base_child WHERE elegivel_indicador
),
)SQL" + child_care_events("elegiveis", "g.dois_raw") + R"SQL(,
)SQL" + child_vaccines("elegiveis", "g.dois_raw") + R"SQL(,
contagens AS (
    SELECT b.*,
           COALESCE(f.fai_a, 0)::INTEGER AS count_c2_fai_a,
           COALESCE(f.fai_b, 0)::INTEGER AS count_c2_fai_b,
           COALESCE(f.fai_c, 0)::INTEGER AS count_c2_fai_c,
           COALESCE(pr.fp_c, 0)::INTEGER AS count_c2_fp_c,
           COALESCE(ac.fac_c, 0)::INTEGER AS count_c2_fac_c,
           COALESCE(vi.fvdt_c, 0)::INTEGER AS count_c2_fvdt_c,
           COALESCE(vi.fvdt_30d, 0)::INTEGER AS count_c2_fvdt_30d_d,
           COALESCE(vi.fvdt_6m, 0)::INTEGER AS count_c2_fvdt_6m_d,
           COALESCE(vi.fvdt_total, 0)::INTEGER AS count_c2_fvdt_total_d,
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
),
praticas AS (
    SELECT c.*,
           (c.elegivel_indicador AND c.count_c2_fai_a >= 1) AS pratica_a_ok,
           (c.elegivel_indicador AND c.count_c2_fai_b >= 9) AS pratica_b_ok,
           (c.elegivel_indicador AND c.count_c2_fai_c + c.count_c2_fp_c + c.count_c2_fac_c + c.count_c2_fvdt_c >= 9)
             AS pratica_c_ok,
           (c.elegivel_indicador AND (COALESCE(c.tipo_equipe, '') = '76'
                                      OR (c.count_c2_fvdt_30d_d >= 1 AND c.count_c2_fvdt_6m_d >= 1))) AS pratica_d_ok,
           (c.elegivel_indicador AND COALESCE(c.tipo_equipe, '') = '76') AS pratica_d_dispensada,
           (c.elegivel_indicador AND c.count_c2_fv_penta_e >= 3 AND c.count_c2_fv_polio_e >= 3
            AND c.count_c2_fv_scr_scrv_e >= 2 AND c.count_c2_fv_pneumo_e >= 2) AS pratica_e_ok
      FROM contagens c
),
scored AS (
    SELECT p.*,
           (20 * ((p.pratica_a_ok)::INTEGER + (p.pratica_b_ok)::INTEGER + (p.pratica_c_ok)::INTEGER
                  + (p.pratica_d_ok)::INTEGER + (p.pratica_e_ok)::INTEGER))::INTEGER AS pontos
      FROM praticas p
)
SELECT pi.__page_total_rows, pi.__page_next_last_id,
       %(quadrimestre)s::TEXT AS quadrimestre,
       TO_CHAR(s.dt_dois_anos, 'YYYY-MM') AS competencia,
       TO_CHAR(s.dt_dois_anos, 'MM/YYYY') AS competencia_label,
       EXTRACT(MONTH FROM s.dt_dois_anos)::INTEGER AS mes,
       EXTRACT(YEAR FROM s.dt_dois_anos)::INTEGER AS ano,
       (DATE_TRUNC('month', s.dt_dois_anos) + INTERVAL '1 month - 1 day')::DATE AS competencia_fim,
       s.order_by, s.co_fat_cidadao_pec, s.co_cidadao::BIGINT AS co_cidadao, s.no_cidadao, s.nu_cpf_cidadao,
       s.nu_cns_cidadao, s.dt_nascimento, s.dt_dois_anos, s.nu_cnes, s.no_unidade_saude, s.nu_ine, s.no_equipe,
       s.nu_micro_area, s.tipo_equipe, s.tem_cadastro_individual, s.cadastro_sem_saida, s.vinculado_equipe_valida,
       s.fora_area, s.mudou_territorio, s.obito, s.elegivel_indicador, s.motivo_inelegibilidade,
       s.count_c2_fai_a, s.count_c2_fai_b, s.count_c2_fai_c, s.count_c2_fp_c, s.count_c2_fac_c, s.count_c2_fvdt_c,
       s.count_c2_fvdt_30d_d, s.count_c2_fvdt_6m_d, s.count_c2_fvdt_total_d, s.count_c2_fv_penta_e,
       s.count_c2_fv_polio_e, s.count_c2_fv_scr_scrv_e, s.count_c2_fv_pneumo_e,
       s.pratica_a_ok, s.pratica_b_ok, s.pratica_c_ok, s.pratica_d_ok, s.pratica_e_ok, s.pratica_d_dispensada,
       s.pontos, s.pontos::NUMERIC(6,2) AS percentual
  FROM page_info pi
  LEFT JOIN scored s ON TRUE
 ORDER BY s.order_by NULLS LAST
)SQL";
  // The splice comes last because the mark it replaces sits inside the child_care_events text,
  // twice, and has to be gone before the statement is run.
  return splice_c2_puericultura(sql);
}

}  // namespace

// Takes startQuad and endQuad as dates, with last_id, limit and quadrimestre; last_id is a person
// key here, not a problem key as in C3.
std::string c2_page_sql() { return c2_page(); }

// Follows the final SELECT of c2_page in name and order, where pratica_d_dispensada comes after
// the five _ok flags.
const std::vector<BatchColumn>& C2_INSERT_COLUMNS() {
  static const std::vector<BatchColumn> v = [] {
    auto out = shared_head();
    out.push_back({"co_cidadao", "bigint"});
    append(out, columns({"no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao"}, {}, "text"));
    append(out, columns({}, {"dt_nascimento", "dt_dois_anos"}, "date"));
    append(out, columns({"nu_cnes", "no_unidade_saude", "nu_ine", "no_equipe", "nu_micro_area", "tipo_equipe"},
                        {"tem_cadastro_individual", "cadastro_sem_saida", "vinculado_equipe_valida", "fora_area",
                         "mudou_territorio", "obito", "elegivel_indicador"},
                        "boolean"));
    out.push_back({"motivo_inelegibilidade", "text"});
    // count_c2_fvdt_total_d has no part in the flags: practice d looks at the 30-day and six-month
    // windows. The vaccine columns hold chained doses, not applications, so two doses 10 days
    // apart count as 1 in penta, polio or pneumo.
    append(out, columns({}, {"count_c2_fai_a", "count_c2_fai_b", "count_c2_fai_c", "count_c2_fp_c", "count_c2_fac_c",
                             "count_c2_fvdt_c", "count_c2_fvdt_30d_d", "count_c2_fvdt_6m_d", "count_c2_fvdt_total_d",
                             "count_c2_fv_penta_e", "count_c2_fv_polio_e", "count_c2_fv_scr_scrv_e",
                             "count_c2_fv_pneumo_e"},
                        "integer"));
    // Practice d needs a visit in both windows: two in the first 30 days and none from day 31 to
    // six months do not meet it. A team of type '76' meets it without visits and is marked as
    // dispensada. Practice e needs 3 penta, 3 polio, 2 MMR and 2 pneumo doses together, and one
    // short fails it.
    append(out, columns({}, {"pratica_a_ok", "pratica_b_ok", "pratica_c_ok", "pratica_d_ok", "pratica_e_ok",
                             "pratica_d_dispensada"},
                        "boolean"));
    // Five practices at 20 points each make 100, so percentual repeats the number: three met give
    // 60 and 60.00.
    out.push_back({"pontos", "integer"});
    out.push_back({"percentual", "numeric"});
    return out;
  }();
  return v;
}

}  // namespace quorvel::indicators
