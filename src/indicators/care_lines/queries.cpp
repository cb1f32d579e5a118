/*
 * Builds the SQL text of the care-line load; nothing is executed here, and the %(name)s marks are
 * left for the caller to fill. The full query chains CTEs in a fixed order: months, one page of
 * candidates, occupation sets, base (one row per candidate and month), calc (the evidence counts
 * and validity dates) and the scoring. Each piece reads the earlier ones by CTE and column name,
 * so a renamed column must change in all of them. The page query shares the candidate CTE with the
 * full query, so both walk the same people for the same parameters.
 */
#include "indicators/care_lines/queries.hpp"

#include <stdexcept>
#include <vector>

#include "indicators/c1_c3/team_types.hpp"
#include "indicators/care_lines/config.hpp"
#include "indicators/care_lines/scoring.hpp"

namespace quorvel::indicators {

namespace {

// Writes the codes as SQL literals for an IN list, doubling each quote: a code x'y becomes 'x''y'.
// An empty vector gives empty text, which IN () does not accept, so a condition needs at least one
// code in each of its lists.
std::string quoted_list(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& c : codes) {
    std::string q;
    for (char ch : c) q += ch == '\'' ? std::string("''") : std::string(1, ch);
    out += (out.empty() ? "'" : ", '") + q + "'";
  }
  return out;
}

// For callers that already know the report has a condition; a report without one throws instead of
// yielding an empty code list.
const CondicaoCodigos& codes_of(const std::string& report) {
  const CondicaoCodigos* c = linha_cuidado_condicao(report);
  if (!c) throw std::out_of_range("Relatorio sem condicao: " + report);
  return *c;
}

// Tests whether the person has a problem with one of the condition's codes whose last evolution is
// resolved or not. The resolved form joins the evolution strictly and asks for situation 2. The
// other form uses a LEFT JOIN with IS DISTINCT FROM, so a problem with no evolution or no
// situation counts as unresolved. `cidadao` is an SQL expression placed in the text as it is, so
// it must be visible where the test is used.
std::string problem_test(const std::string& report, const std::string& cidadao, bool resolved) {
  const auto& c = codes_of(report);
  return "EXISTS (SELECT 1 FROM public.tb_prontuario pr "
         "JOIN public.tb_problema pb ON pb.co_prontuario = pr.co_seq_prontuario " +
         std::string(resolved ? "JOIN" : "LEFT JOIN") +
         " public.tb_problema_evolucao pe ON pe.co_seq_problema_evolucao = pb.co_ultimo_problema_evolucao "
         "LEFT JOIN public.tb_ciap cp ON cp.co_seq_ciap = pb.co_ciap "
         "LEFT JOIN public.tb_cid10 cd ON cd.co_cid10 = pb.co_cid10 "
         "WHERE pr.co_cidadao = " + cidadao + " AND (cp.co_ciap IN (" + quoted_list(c.ciap) + ") OR cd.nu_cid10 IN (" +
         quoted_list(c.cid) + ")) AND " +
         (resolved ? "pe.co_situacao_problema = 2" : "pe.co_situacao_problema IS DISTINCT FROM 2") + ")";
}

// A day key (YYYYMMDD) as a date; null stays null.
std::string day(const std::string& key) { return "TO_DATE(NULLIF(" + key + ", 0)::TEXT, 'YYYYMMDD')"; }
// The reverse of day(): 2025-03-09 becomes the number 20250309, which compares directly with the
// co_dim_tempo keys. A null date gives null.
std::string raw(const std::string& date) { return "TO_CHAR(" + date + ", 'YYYYMMDD')::BIGINT"; }

// Units whose address lies in the municipality. Only the first six digits of the IBGE code are
// compared, so a code with its seventh (check) digit matches one without it. The text begins at
// the CTE's name, so whoever uses it writes the WITH or the comma.
constexpr const char* kUnidadesMunicipio = R"SQL(
unidades_municipio AS (
    SELECT dus.co_seq_dim_unidade_saude
      FROM public.tb_dim_unidade_saude dus
     WHERE dus.nu_cnes::TEXT IN (
        SELECT us.nu_cnes::TEXT
          FROM public.tb_unidade_saude us
          JOIN public.tb_localidade l ON l.co_localidade = us.co_localidade_endereco
         WHERE LEFT(l.co_ibge::TEXT, 6) = LEFT(%(co_ibge)s::TEXT, 6))
))SQL";

// The pattern is anchored at the start alone, so a short entry takes a whole family of
// occupations, while a six-digit entry takes that code.
std::string cbo_set(const char* name, const char* prefixes) {
  return std::string(name) + " AS (SELECT co_seq_dim_cbo FROM public.tb_dim_cbo WHERE nu_cbo ~ '^(" + prefixes + ")')";
}

// Begins with a comma, so it must follow another CTE. The sets overlap and are not
// interchangeable: 322255 falls in both tecnico_acs (through 3222) and tacs_acs, and the blood
// pressure set has 3224 where procedimento_habilitado has 515105.
std::string occupation_sets() {
  return ",\n" + cbo_set("medico_enfermeiro", "2251|2252|2253|2231|2235") + ",\n" +
         cbo_set("tecnico_acs", "3222|515105") + ",\n" + cbo_set("tacs_acs", "322255|515105") + ",\n" +
         cbo_set("procedimento_habilitado",
                 "2251|2252|2253|2231|2235|2232|2234|2236|2237|2238|2239|2241|3222|515105") + ",\n" +
         cbo_set("procedimento_pa_habilitado",
                 "2251|2252|2253|2231|2235|2232|2234|2236|2237|2238|2239|2241|3222|3224") + ",\n" +
         cbo_set("pe_diabetico_habilitado", "2251|2252|2253|2231|2235|2234|2236|2239") + ",\n" +
         cbo_set("hemoglobina_habilitado", "2251|2252|2253|2231|2235|3222|2232|2237|2234");
}

// A fact without an occupation key gives null here, which a FILTER or WHERE treats as no match.
std::string in_set(const std::string& column, const char* set) {
  return column + " IN (SELECT co_seq_dim_cbo FROM " + set + ")";
}

// One row per month from startQuad to endQuad, with its first and last day as dates and as day
// keys. Window starts count back from the month's last day: for February 2025 the end is 20250228,
// inicio_6m_raw is 20240828 and inicio_12m_raw is 20240228.
std::string months_cte() {
  std::string s = R"SQL(
competencias AS (
    SELECT TO_CHAR(m, 'YYYY-MM') AS competencia, TO_CHAR(m, 'MM/YYYY') AS competencia_label,
           EXTRACT(MONTH FROM m)::INTEGER AS mes, EXTRACT(YEAR FROM m)::INTEGER AS ano,
           fim AS competencia_fim, )SQL" + raw("m") + " AS competencia_inicio_raw, " + raw("fim") +
                  " AS competencia_fim_raw";
  // The measures name these columns directly. A new window length also has to be added to the
  // select list of base, which carries each of them on.
  for (int n : {6, 12, 24, 36, 60})
    s += ", " + raw("(fim - INTERVAL '" + std::to_string(n) + " months')::DATE") + " AS inicio_" + std::to_string(n) +
         "m_raw";
  s += R"SQL(
      FROM (SELECT g::DATE AS m, (g + INTERVAL '1 month - 1 day')::DATE AS fim
              FROM generate_series(%(startQuad)s::DATE::TIMESTAMP, %(endQuad)s::DATE::TIMESTAMP, INTERVAL '1 month') g) months
))SQL";
  return s;
}

// The registration sex (F / FEMININO) or the citizen's, and the gender identity.
std::string c7_public_sql() {
  const std::string sexo = "UPPER(COALESCE(sx.sg_sexo, tb.ds_sexo::TEXT, ''))";
  const std::string ident = "COALESCE(ig.nu_identificador::TEXT, '')";
  const std::string desc = "UPPER(COALESCE(ig.ds_identidade_genero::TEXT, ''))";
  // Two ways in: a female sex without the identity excluded by the NOT, or the identity named in
  // the last two tests whatever the sex. The text ends in a bare OR, so it must be put in
  // parentheses when joined to other conditions. The percent signs are doubled because the text
  // goes through %(name)s substitution.
  return "((" + sexo + " IN ('F', 'FEMININO') OR UPPER(COALESCE(tb.ds_sexo::TEXT, '')) LIKE 'FEM%%') AND NOT (" +
         ident + " = '148' OR " + desc + " LIKE 'MULHER TRANS%%')) OR " + ident + " = '149' OR " + desc +
         " LIKE 'HOMEM TRANS%%'";
}

// Age on the last day of the month, with the registration's birth date before the citizen's.
// Someone born on 1965-03-31 is 59 in February 2025 and 60 in March. The month filter and the
// idade column share this expression, so they cannot disagree.
constexpr const char* kIdadeMes =
    "EXTRACT(YEAR FROM AGE(comp.competencia_fim, COALESCE(ci.dt_nascimento, tb.dt_nascimento)))";

// Any report other than C4, C5 and C6 lands on the C7 rules, an unknown one included;
// linha_cuidado_query_sql rejects unknown reports before it gets here.
bool is_c7_rules(const std::string& report) {
  return report != C4_DIABETES && report != C5_HIPERTENSAO && report != C6_PESSOA_IDOSA;
}

}  // namespace

// Not the opposite of the resolved test: a person with one open and one resolved problem passes
// both, and a person with no such problem passes neither.
std::string linha_cuidado_problema_nao_resolvido_sql(const std::string& report, const std::string& cidadao) {
  return problem_test(report, cidadao, false);
}

std::string linha_cuidado_problema_resolvido_sql(const std::string& report, const std::string& cidadao) {
  return problem_test(report, cidadao, true);
}

// Reports without a condition still get a typed null, so target_base has the same columns for each
// report and detalhes carries a null condicao_ativa.
std::string linha_cuidado_condicao_ativa_sql(const std::string& report) {
  if (!linha_cuidado_condicao(report)) return "NULL::BOOLEAN";
  return linha_cuidado_problema_nao_resolvido_sql(report);
}

// Returns the extra condition of a candidate, beginning with AND so that it can be appended to the
// WHERE of candidate_ids, or empty text when there is none. It relies on that query's aliases c,
// ci_check and fk.
std::string linha_cuidado_eligibilidade_sql(const std::string& report) {
  const std::string nasc = "COALESCE(ci_check.dt_nascimento, c.dt_nascimento)";
  if (const CondicaoCodigos* codes = linha_cuidado_condicao(report)) {
    // An attendance coded with the condition by one of the listed occupations, at any date. The
    // occupation is joined loosely, so a missing one becomes empty text and fails the pattern.
    const std::string attendance =
        "EXISTS (SELECT 1 FROM public.tb_fat_atd_ind_problemas ap "
        "LEFT JOIN public.tb_dim_ciap dci ON dci.co_seq_dim_ciap = ap.co_dim_ciap "
        "LEFT JOIN public.tb_dim_cid dcd ON dcd.co_seq_dim_cid = ap.co_dim_cid "
        "JOIN public.tb_fat_atendimento_individual aa ON aa.co_seq_fat_atd_ind = ap.co_fat_atd_ind "
        "LEFT JOIN public.tb_dim_cbo acb ON acb.co_seq_dim_cbo = aa.co_dim_cbo_1 "
        "WHERE ap.co_fat_cidadao_pec = ANY(fk.co_fat_cidadao_pec_ids) AND (dci.nu_ciap IN (" +
        quoted_list(codes->ciap) + ") OR dcd.nu_cid IN (" + quoted_list(codes->cid) +
        ")) AND COALESCE(acb.nu_cbo, '') ~ '^(2231|2251|2252|2253|2235)')";
    // An open problem is enough by itself. An attendance counts only for a person with no resolved
    // problem, so someone whose only problem was resolved stays out however many attendances carry
    // the code, while a resolved problem beside an open one does not exclude.
    return "AND (" + linha_cuidado_problema_nao_resolvido_sql(report) + " OR (NOT " +
           linha_cuidado_problema_resolvido_sql(report) + " AND " + attendance + "))";
  }
  // Wide on purpose of the span: whoever is 60 by its last day is a candidate, and the month
  // filter then drops the months before the birthday. With an end of 2025-04-30, a birth on or
  // before 1965-04-30 passes.
  if (report == C6_PESSOA_IDOSA) return "AND " + nasc + " <= (%(candidateEndQuad)s::DATE - INTERVAL '60 years')";
  // Nine years old by the end of the span and not yet 70 at its start. With a start of 2025-01-01,
  // someone born on 1955-02-15 is a candidate, gets a row for January at 69, and none for
  // February, when the month filter sees 70.
  if (report == C7_PREVENCAO_CANCER)
    return "AND " + nasc + " <= (%(candidateEndQuad)s::DATE - INTERVAL '9 years') AND " + nasc +
           " > (%(candidateStartQuad)s::DATE - INTERVAL '70 years')";
  return "";
}

// Candidates are taken over the candidate span (the whole quadrimestre) and
// rows are computed for the months of the computed span only, so a month's
// list does not depend on which months are loaded with it.
// The page walks the person keys upwards from `last_id` (a person's key is
// the highest of its citizen fact rows, so a fact row is a person's key when
// no later row of the same citizen exists) and stops after `limit`
// candidates: each page reads only the fact rows after its own start, and
// the fact arrays are built for the page's candidates alone.
std::string linha_cuidado_candidate_cte_sql(const std::string& report) {
  // Starts at a CTE name, without WITH or comma. The newest valid registration of the span is
  // picked first and its unit tested afterwards, so a person whose newest one belongs to a unit
  // elsewhere is no candidate, even with an older one here. A valid registration needs a 15-digit
  // CNS or an 11-digit CPF. The eligibility condition must stay inside the inner query, before
  // LIMIT, or pages would come out short. In cadastros_pec a death flag on any one of the
  // citizen's fact rows marks the person as deceased.
  return std::string(kUnidadesMunicipio) + R"SQL(,
equipe_valida AS (
    SELECT e.nu_ine, e.no_equipe, )SQL" + tipo_efetivo_sql("e.nu_ine", "t.nu_ms") + R"SQL( AS tipo_equipe,
           de.co_seq_dim_equipe
      FROM public.tb_equipe e
      LEFT JOIN public.tb_tipo_equipe t ON t.co_seq_tipo_equipe = e.tp_equipe
      LEFT JOIN public.tb_dim_equipe de ON de.nu_ine = e.nu_ine
     WHERE e.st_ativo = 1 AND t.nu_ms IN ('70', '76')
),
candidate_ids AS (
    SELECT pagina.co_seq_fat_cidadao_pec, pagina.co_cidadao
      FROM (
        SELECT f.co_seq_fat_cidadao_pec, f.co_cidadao
          FROM public.tb_fat_cidadao_pec f
          JOIN public.tb_cidadao c ON c.co_seq_cidadao = f.co_cidadao
          CROSS JOIN LATERAL (
            SELECT ARRAY_AGG(x.co_seq_fat_cidadao_pec::BIGINT ORDER BY x.co_seq_fat_cidadao_pec) AS co_fat_cidadao_pec_ids
              FROM public.tb_fat_cidadao_pec x WHERE x.co_cidadao = f.co_cidadao
          ) fk
          JOIN LATERAL (
            SELECT ci.co_dim_unidade_saude, ci.dt_nascimento
              FROM public.tb_fat_cad_individual ci
             WHERE ci.co_fat_cidadao_pec = ANY(fk.co_fat_cidadao_pec_ids)
               AND ci.co_dim_tempo <= %(candidateEndQuadRaw)s::BIGINT
               AND ci.co_dim_tempo_validade >= %(candidateStartQuadRaw)s::BIGINT
               AND ci.st_ficha_inativa = 0
               AND (TRIM(ci.nu_cns) ~ '^[0-9]{15}$' OR TRIM(ci.nu_cpf_cidadao) ~ '^[0-9]{11}$')
             ORDER BY ci.co_seq_fat_cad_individual DESC
             LIMIT 1
          ) ci_check ON TRUE
         WHERE f.co_seq_fat_cidadao_pec > %(last_id)s::BIGINT
           AND NOT EXISTS (SELECT 1 FROM public.tb_fat_cidadao_pec y
                            WHERE y.co_cidadao = f.co_cidadao AND y.co_seq_fat_cidadao_pec > f.co_seq_fat_cidadao_pec)
           AND c.st_ativo = 1 AND c.st_ativo_para_exibicao = 1
           AND ci_check.co_dim_unidade_saude IN (SELECT co_seq_dim_unidade_saude FROM unidades_municipio)
           )SQL" + linha_cuidado_eligibilidade_sql(report) + R"SQL(
         ORDER BY f.co_seq_fat_cidadao_pec
         LIMIT %(limit)s::BIGINT
      ) pagina
),
cadastros_pec AS (
    SELECT f.co_cidadao, MAX(f.co_seq_fat_cidadao_pec)::BIGINT AS co_seq_fat_cidadao_pec,
           ARRAY_AGG(f.co_seq_fat_cidadao_pec::BIGINT ORDER BY f.co_seq_fat_cidadao_pec) AS co_fat_cidadao_pec_ids,
           CASE WHEN BOOL_OR(UPPER(COALESCE(f.st_faleceu::TEXT, '')) IN ('1', 'S', 'SIM', 'TRUE', 'T'))
                THEN '1' ELSE '0' END AS st_faleceu
      FROM public.tb_fat_cidadao_pec f
     WHERE f.co_cidadao IN (SELECT co_cidadao FROM candidate_ids)
     GROUP BY f.co_cidadao
))SQL";
}

// Counts the page's candidates, not its month rows, and gives the key from which the next page
// starts. An empty page has no MAX, so last_id comes back unchanged with a count of 0.
std::string linha_cuidado_page_meta_sql_otimizado(const std::string& report) {
  return "WITH" + linha_cuidado_candidate_cte_sql(report) +
         "\nSELECT COUNT(*)::INTEGER AS total_rows, COALESCE(MAX(co_seq_fat_cidadao_pec), %(last_id)s::BIGINT)::BIGINT "
         "AS next_last_id FROM candidate_ids";
}

// The same text as the function above under a second name, so the two cannot drift apart.
std::string linha_cuidado_page_meta_sql(const std::string& report) {
  return linha_cuidado_page_meta_sql_otimizado(report);
}

// Narrows the candidate and month pairs of base by the person's age in that month, and for C7 also
// by the sex and identity rule. Reports without a limit get TRUE, which keeps the WHERE valid.
std::string linha_cuidado_month_filter_sql(const std::string& report) {
  if (report == C6_PESSOA_IDOSA) return std::string(kIdadeMes) + " >= 60";
  if (report == C7_PREVENCAO_CANCER) return std::string(kIdadeMes) + " BETWEEN 9 AND 69 AND (" + c7_public_sql() + ")";
  return "TRUE";
}

// Joins months, candidates, occupation sets, target_base and base, in that order, because each
// reads the ones before it. base crosses every candidate with every month, then looks up the
// registration in force in that month, so team, unit and eligibility can differ between two months
// of one person.
std::string linha_cuidado_base_ctes_sql(const std::string& report) {
  // st_faleceu was already reduced to '1' or '0' by cadastros_pec.
  const std::string obito = "(UPPER(TRIM(tb.st_faleceu)) IN ('1', 'S', 'SIM', 'TRUE', 'T'))";
  // The registration comes from a LEFT JOIN LATERAL, so a month without one keeps its row with
  // null fields. The three tests below begin with this one and are therefore plainly false, not
  // null, in such a month.
  const std::string has = "(ci.co_seq_fat_cad_individual IS NOT NULL)";
  // Only key 3 passes; a missing exit type is read as 0 and fails, which makes the row ineligible.
  const std::string sem_saida = "(" + has + " AND COALESCE(ci.co_dim_tipo_saida_cadastro, 0) = 3)";
  const std::string fa = "(" + has + " AND UPPER(TRIM(COALESCE(ci.nu_micro_area, ''))) = 'FA')";
  const std::string mudou = "(" + has + " AND COALESCE(cd.st_mudou, 0) = 1)";
  // Eligible means a registration without exit, inside the area, with a valid team, no move and no
  // death. The reasons repeat these tests one by one and are joined with "; ", so a person who
  // moved and is outside the area gets "Mudança de território; Fora de área". An eligible row
  // matches none of them, and NULLIF turns the empty text into null. The move is read from the
  // household of the family's responsible person, found through the person's own key when they
  // hold that role.
  return months_cte() + "," + linha_cuidado_candidate_cte_sql(report) + occupation_sets() + R"SQL(,
target_base AS (
    SELECT cp.co_seq_fat_cidadao_pec, cp.co_fat_cidadao_pec_ids, c.co_seq_cidadao AS co_cidadao, c.co_seq_cidadao,
           c.no_cidadao, c.nu_cpf AS nu_cpf_cidadao, c.nu_cns AS nu_cns_cidadao, c.dt_nascimento,
           c.no_sexo AS ds_sexo, COALESCE(cp.st_faleceu::TEXT, '') AS st_faleceu,
           )SQL" + linha_cuidado_condicao_ativa_sql(report) + R"SQL( AS condicao_ativa
      FROM candidate_ids ids
      JOIN cadastros_pec cp ON cp.co_seq_fat_cidadao_pec = ids.co_seq_fat_cidadao_pec
      JOIN public.tb_cidadao c ON c.co_seq_cidadao = cp.co_cidadao
),
base AS (
    SELECT %(quadrimestre)s::TEXT AS quadrimestre, %(report)s::TEXT AS report, %(report_label)s::TEXT AS report_label,
           comp.competencia, comp.competencia_label, comp.mes, comp.ano, comp.competencia_fim,
           comp.competencia_inicio_raw, comp.competencia_fim_raw, comp.inicio_6m_raw, comp.inicio_12m_raw,
           comp.inicio_24m_raw, comp.inicio_36m_raw, comp.inicio_60m_raw,
           tb.co_seq_fat_cidadao_pec, tb.co_fat_cidadao_pec_ids, tb.co_cidadao, tb.co_seq_cidadao, tb.no_cidadao,
           tb.condicao_ativa,
           COALESCE(NULLIF(TRIM(ci.nu_cpf_cidadao), ''), tb.nu_cpf_cidadao) AS nu_cpf_cidadao,
           COALESCE(NULLIF(TRIM(ci.nu_cns), ''), tb.nu_cns_cidadao) AS nu_cns_cidadao,
           COALESCE(ci.dt_nascimento, tb.dt_nascimento) AS dt_nascimento,
           COALESCE(sx.sg_sexo::TEXT, tb.ds_sexo::TEXT, '') AS ds_sexo,
           ev.nu_ine, ev.no_equipe, ev.tipo_equipe, ci.nu_micro_area, und.nu_cnes::TEXT AS nu_cnes,
           und.no_unidade_saude,
           )SQL" + std::string(kIdadeMes) + R"SQL(::INTEGER AS idade,
           )SQL" + has + R"SQL( AS tem_cadastro_individual,
           )SQL" + sem_saida + R"SQL( AS cadastro_sem_saida,
           (ev.nu_ine IS NOT NULL) AS vinculado_equipe_valida,
           )SQL" + fa + R"SQL( AS fora_area,
           )SQL" + mudou + R"SQL( AS mudou_territorio,
           )SQL" + obito + R"SQL( AS obito,
           ()SQL" + sem_saida + " AND NOT " + fa + " AND ev.nu_ine IS NOT NULL AND COALESCE(cd.st_mudou, 0) = 0 AND NOT " +
         obito + R"SQL() AS elegivel_indicador,
           NULLIF(CONCAT_WS('; ',
             CASE WHEN NOT )SQL" + sem_saida + R"SQL( THEN 'Sem cadastro individual válido na competência' END,
             CASE WHEN )SQL" + mudou + R"SQL( THEN 'Mudança de território' END,
             CASE WHEN )SQL" + fa + R"SQL( THEN 'Fora de área' END,
             CASE WHEN )SQL" + has + R"SQL( AND ev.nu_ine IS NULL THEN 'Sem vínculo com eSF/eAP válida' END,
             CASE WHEN )SQL" + obito + R"SQL( THEN 'Óbito' END), '') AS motivo_inelegibilidade
      FROM target_base tb
     CROSS JOIN competencias comp
      LEFT JOIN LATERAL (
        SELECT ci.co_seq_fat_cad_individual, ci.nu_cpf_cidadao, ci.nu_cns, ci.dt_nascimento,
               ci.co_dim_tipo_saida_cadastro, ci.co_dim_equipe, ci.co_dim_unidade_saude, ci.nu_micro_area,
               ci.co_fat_cidadao_pec, ci.st_responsavel_familiar, ci.co_fat_cidadao_pec_responsvl, ci.co_dim_sexo,
               ci.co_dim_identidade_genero
          FROM public.tb_fat_cad_individual ci
         WHERE ci.co_fat_cidadao_pec = ANY(tb.co_fat_cidadao_pec_ids)
           AND ci.co_dim_tempo <= comp.competencia_fim_raw
           AND ci.co_dim_tempo_validade >= comp.competencia_inicio_raw
           AND ci.st_ficha_inativa = 0
           AND (TRIM(ci.nu_cns) ~ '^[0-9]{15}$' OR TRIM(ci.nu_cpf_cidadao) ~ '^[0-9]{11}$')
           AND ci.co_dim_unidade_saude IN (SELECT co_seq_dim_unidade_saude FROM unidades_municipio)
         ORDER BY ci.co_seq_fat_cad_individual DESC
         LIMIT 1
      ) ci ON TRUE
      LEFT JOIN LATERAL (
        SELECT COALESCE(d.st_mudou, 0) AS st_mudou
          FROM public.tb_fat_cad_dom_familia d
          JOIN public.tb_fat_cad_domiciliar dom ON dom.co_seq_fat_cad_domiciliar = d.co_fat_cad_domiciliar
         WHERE d.co_fat_cidadao_pec = CASE WHEN ci.st_responsavel_familiar = 1 THEN ci.co_fat_cidadao_pec
                                           ELSE ci.co_fat_cidadao_pec_responsvl END
           AND dom.co_dim_tempo <= comp.competencia_fim_raw
           AND dom.co_dim_tempo_validade >= comp.competencia_inicio_raw
         ORDER BY dom.co_seq_fat_cad_domiciliar DESC
         LIMIT 1
      ) cd ON TRUE
      LEFT JOIN equipe_valida ev ON ev.co_seq_dim_equipe = ci.co_dim_equipe
      LEFT JOIN public.tb_dim_unidade_saude und ON und.co_seq_dim_unidade_saude = ci.co_dim_unidade_saude
      LEFT JOIN public.tb_dim_sexo sx ON sx.co_seq_dim_sexo = ci.co_dim_sexo
      LEFT JOIN public.tb_dim_identidade_genero ig ON ig.co_seq_dim_identidade_genero = ci.co_dim_identidade_genero
     WHERE )SQL" + linha_cuidado_month_filter_sql(report) + R"SQL(
))SQL";
}

// Every fact lookup below goes by the person's fact keys; the day test is
// written "(day + 0)" so that the planner, which cannot know a row's window,
// never ANDs in a range scan of the day index that reads a whole year of the
// municipality for every person and month.

// Participations in collective activities with anthropometry, found by the
// row's CNS and by its CPF; one found both ways is one participation.
std::string linha_cuidado_fac_antropo_join_sql() {
  // UNION, not UNION ALL, removes the participation found by both numbers, which works because its
  // key is among the columns. Weight and height on the participation are enough, or else the
  // activity's own anthropometry flag. As an aggregate without GROUP BY, the lateral gives exactly
  // one row with a count of 0 when nothing matches, so it neither multiplies nor loses base rows.
  return R"SQL(
      LEFT JOIN LATERAL (
        SELECT COUNT(*) AS antropo_12m, MAX(q.co_dim_tempo) AS dt_ultima_antropometria_12m
          FROM (
            SELECT p.co_seq_fat_atvdd_cltv_part, p.co_fat_atividade_coletiva, p.co_dim_cbo, p.co_dim_tempo,
                   p.nu_participante_peso, p.nu_participante_altura
              FROM public.tb_fat_atvdd_coletiva_part p
             WHERE NULLIF(TRIM(b.nu_cns_cidadao), '') IS NOT NULL
               AND p.nu_participante_cns = TRIM(b.nu_cns_cidadao)::BPCHAR
               AND (p.co_dim_tempo + 0) BETWEEN b.inicio_12m_raw AND b.competencia_fim_raw
            UNION
            SELECT p.co_seq_fat_atvdd_cltv_part, p.co_fat_atividade_coletiva, p.co_dim_cbo, p.co_dim_tempo,
                   p.nu_participante_peso, p.nu_participante_altura
              FROM public.tb_fat_atvdd_coletiva_part p
             WHERE NULLIF(TRIM(b.nu_cpf_cidadao), '') IS NOT NULL
               AND p.nu_cpf_participante = TRIM(b.nu_cpf_cidadao)
               AND (p.co_dim_tempo + 0) BETWEEN b.inicio_12m_raw AND b.competencia_fim_raw
          ) q
         WHERE ()SQL" + in_set("q.co_dim_cbo", "medico_enfermeiro") + " OR " + in_set("q.co_dim_cbo", "tecnico_acs") +
         R"SQL()
           AND ((q.nu_participante_peso IS NOT NULL AND q.nu_participante_altura IS NOT NULL)
                OR EXISTS (SELECT 1 FROM public.tb_fat_atvdd_coletiva_ext x
                            WHERE x.co_fat_atividade_coletiva = q.co_fat_atividade_coletiva
                              AND x.st_prat_saude_antropometria = 1))
      ) fac ON TRUE)SQL";
}

// Home visits of the 12-month window: anthropometry by doctors, nurses,
// technicians and agents; visit days by the agents (visit type 1 or none),
// their span and the anchor day (the latest visit day with another one at
// least 30 days after it).
std::string linha_cuidado_fvdt_join_sql() {
  // The innermost select marks each visit, the middle one puts the last counting day on every row,
  // and the outer one aggregates. With visit days 2025-01-10, 2025-02-20 and 2025-03-05 the count
  // is 3, the span 54 days, and the anchor 2025-01-10, the latest day not after 2025-02-03 (30
  // days before the last). Two visits on one day count once. A single visit day gives a span of 0
  // and no anchor.
  return R"SQL(
      LEFT JOIN LATERAL (
        SELECT COUNT(*) FILTER (WHERE v.antropo) AS antropo_12m,
               MAX(v.co_dim_tempo) FILTER (WHERE v.antropo) AS dt_ultima_antropometria_12m,
               COUNT(DISTINCT v.dia) FILTER (WHERE v.conta) AS visitas_12m,
               COALESCE(MAX(v.dia) FILTER (WHERE v.conta) - MIN(v.dia) FILTER (WHERE v.conta), 0) AS visitas_intervalo_dias,
               MAX(v.dia) FILTER (WHERE v.conta) AS dt_ultima_visita_12m,
               MAX(v.dia) FILTER (WHERE v.conta AND v.dia <= v.ultimo - 30) AS dt_ancora_visitas_12m
          FROM (
            SELECT w.*, MAX(w.dia) FILTER (WHERE w.conta) OVER () AS ultimo
              FROM (
                SELECT fvdt.co_dim_tempo, )SQL" + day("fvdt.co_dim_tempo") + R"SQL( AS dia,
                       (()SQL" + in_set("fvdt.co_dim_cbo", "medico_enfermeiro") + " OR " +
         in_set("fvdt.co_dim_cbo", "tecnico_acs") + R"SQL()
                        AND fvdt.nu_peso IS NOT NULL AND fvdt.nu_altura IS NOT NULL) AS antropo,
                       ()SQL" + in_set("fvdt.co_dim_cbo", "tacs_acs") + R"SQL( AND COALESCE(acs.co_tipo_visita, 1) = 1) AS conta
                  FROM public.tb_fat_visita_domiciliar fvdt
                  LEFT JOIN public.tb_visita_domiciliar_acs acs ON acs.co_unico_visita_domiciliar = fvdt.nu_uuid_ficha
                 WHERE fvdt.co_fat_cidadao_pec = ANY(b.co_fat_cidadao_pec_ids)
                   AND (fvdt.co_dim_tempo + 0) BETWEEN b.inicio_12m_raw AND b.competencia_fim_raw
              ) w
          ) v
      ) fvdt ON TRUE)SQL";
}

namespace {

// Pairs each source's name with its date expression in one JSON object, so a reader can see which
// source gave the latest date.
std::string fontes(const std::vector<std::pair<const char*, std::string>>& sources) {
  std::string out;
  for (const auto& [name, date] : sources) out += std::string(out.empty() ? "" : ", ") + "'" + name + "', " + date;
  return "json_build_object(" + out + ")";
}

// One practice's validity: the latest evidence of its sources, its window.
std::string validade(const std::vector<std::pair<const char*, std::string>>& sources, int months,
                     const std::string& extra = "") {
  // GREATEST skips nulls in PostgreSQL, so one dated source is enough and the result is null only
  // when all are. A single source is used as it is. There must be at least one source, and
  // `extra`, when given, has to begin with a comma because it is placed after the last pair.
  std::string latest;
  for (const auto& s : sources) latest += (latest.empty() ? "" : ", ") + s.second;
  if (sources.size() > 1) latest = "GREATEST(" + latest + ")";
  return "json_build_object('ultima_data', " + latest + ", 'janela_meses', " + std::to_string(months) +
         ", 'sem_expiracao', FALSE, 'fontes', " + fontes(sources) + extra + ")";
}

// The last date alone does not say whether the practice holds, since it takes two visit days 30
// days apart; the anchor date and both minimums are sent along for that reason.
std::string visits_validity() {
  return validade({{"visita_domiciliar", "fvdt.dt_ultima_visita_12m"}}, 12,
                  ", 'data_ancora', fvdt.dt_ancora_visitas_12m, 'quantidade_minima', 2, 'intervalo_minimo_dias', 30");
}

// Names all four laterals (fai, fp, fac and fvdt), so a query that uses it has to join each of
// them with its anthropometry date.
std::string antropo_validity() {
  return validade({{"atendimento_individual", day("fai.dt_ultima_antropometria_12m")},
                   {"procedimento", day("fp.dt_ultima_antropometria_12m")},
                   {"atividade_coletiva", day("fac.dt_ultima_antropometria_12m")},
                   {"visita_domiciliar", day("fvdt.dt_ultima_antropometria_12m")}},
                  12);
}

// Pairs a count with the day key of the latest matching fact, both under the same condition, so a
// count above 0 comes with a date and a count of 0 with null. The condition must use the alias a.
std::string count_when(const std::string& cond, const std::string& name, const std::string& date_name) {
  return "COUNT(*) FILTER (WHERE " + cond + ") AS " + name + ", MAX(a.co_dim_tempo) FILTER (WHERE " + cond + ") AS " +
         date_name;
}

// Requested then evaluated procedures of an individual attendance.
constexpr const char* kFaiProc = "(COALESCE(a.ds_filtro_proced_solicitados, '') || COALESCE(a.ds_filtro_proced_avaliados, ''))";
constexpr const char* kFpProc = "COALESCE(a.ds_filtro_procedimento, '')";

// All measures on individual attendances share one read of the person's rows over 12 months;
// shorter windows are cut by each item's own FILTER. A measure that needs more than 12 months
// would see nothing older here. At least one item is required.
std::string fai_join(const std::vector<std::string>& items) {
  std::string list;
  for (const auto& i : items) list += (list.empty() ? "" : ",\n               ") + i;
  return R"SQL(
      LEFT JOIN LATERAL (
        SELECT )SQL" + list + R"SQL(
          FROM public.tb_fat_atendimento_individual a
         WHERE a.co_fat_cidadao_pec = ANY(b.co_fat_cidadao_pec_ids)
           AND (a.co_dim_tempo + 0) BETWEEN b.inicio_12m_raw AND b.competencia_fim_raw
      ) fai ON TRUE)SQL";
}

// The same for procedures, under the alias fp. The occupation column here is co_dim_cbo, where
// attendances use co_dim_cbo_1, so items cannot be moved between the two joins unchanged.
std::string fp_join(const std::vector<std::string>& items) {
  std::string list;
  for (const auto& i : items) list += (list.empty() ? "" : ",\n               ") + i;
  return R"SQL(
      LEFT JOIN LATERAL (
        SELECT )SQL" + list + R"SQL(
          FROM public.tb_fat_proced_atend a
         WHERE a.co_fat_cidadao_pec = ANY(b.co_fat_cidadao_pec_ids)
           AND (a.co_dim_tempo + 0) BETWEEN b.inicio_12m_raw AND b.competencia_fim_raw
      ) fp ON TRUE)SQL";
}

const std::string kPressao = "a.nu_pressao_sistolica IS NOT NULL AND a.nu_pressao_diastolica IS NOT NULL";
const std::string kPesoAltura = "a.nu_peso IS NOT NULL AND a.nu_altura IS NOT NULL";
// Narrows a measure to six months inside the 12-month read; the end of the month is already
// enforced by the join.
const std::string k6m = "a.co_dim_tempo >= b.inicio_6m_raw";

// Builds calc for C4, C5 and C6. The items of the two joins are collected first, then the measures
// and the validity object refer to them by name, so an item left out for a report must not be
// mentioned for it further down.
std::string chronic_calc(const std::string& report) {
  const bool c4 = report == C4_DIABETES, c6 = report == C6_PESSOA_IDOSA;
  std::vector<std::string> fai, fp;
  // C6 looks at consultations over 12 months and has no blood pressure measure; C4 and C5 take
  // both over six months.
  if (c6) {
    fai.push_back(count_when(in_set("a.co_dim_cbo_1", "medico_enfermeiro"), "consulta_12m", "dt_ultima_consulta_12m"));
  } else {
    fai.push_back(count_when(in_set("a.co_dim_cbo_1", "medico_enfermeiro") + " AND " + k6m, "consulta_6m",
                             "dt_ultima_consulta_6m"));
    fai.push_back(count_when(in_set("a.co_dim_cbo_1", "procedimento_pa_habilitado") + " AND " + k6m + " AND " + kPressao,
                             "pa_6m", "dt_ultima_pa_6m"));
    // An attendance counts through its two pressure values alone; a procedure row must also carry
    // one of the procedure codes of the parameter.
    fp.push_back(count_when(in_set("a.co_dim_cbo", "procedimento_pa_habilitado") + " AND " + k6m + " AND " + kPressao +
                                " AND " + kFpProc + " ~ %(proc_pa)s",
                            "pa_6m", "dt_ultima_pa_6m"));
  }
  fai.push_back(count_when(in_set("a.co_dim_cbo_1", "procedimento_habilitado") + " AND " + kPesoAltura, "antropo_12m",
                           "dt_ultima_antropometria_12m"));
  // As with blood pressure, weight and height on a procedure row count only together with a
  // matching procedure code.
  fp.push_back(count_when("(" + in_set("a.co_dim_cbo", "procedimento_habilitado") + " OR " +
                              in_set("a.co_dim_cbo", "tecnico_acs") + ") AND " + kPesoAltura + " AND " + kFpProc +
                              " ~ %(proc_antropometria)s",
                          "antropo_12m", "dt_ultima_antropometria_12m"));
  // Glycated haemoglobin and foot examination belong to C4 alone. Each is found either among an
  // attendance's requested or evaluated procedures or as a procedure row, and each has its own set
  // of occupations.
  if (c4) {
    fai.push_back(count_when(in_set("a.co_dim_cbo_1", "hemoglobina_habilitado") + " AND " + kFaiProc +
                                 " ~ %(proc_hemoglobina)s",
                             "hemoglobina_12m", "dt_ultima_hemoglobina_glicada_12m"));
    fai.push_back(count_when(in_set("a.co_dim_cbo_1", "pe_diabetico_habilitado") + " AND " + kFaiProc +
                                 " ~ %(proc_pe_diabetico)s",
                             "pe_diabetico_12m", "dt_ultima_avaliacao_pe_12m"));
    fp.push_back(count_when(in_set("a.co_dim_cbo", "hemoglobina_habilitado") + " AND " + kFpProc +
                                " ~ %(proc_hemoglobina)s",
                            "hemoglobina_12m", "dt_ultima_hemoglobina_glicada_12m"));
    fp.push_back(count_when(in_set("a.co_dim_cbo", "pe_diabetico_habilitado") + " AND " + kFpProc +
                                " ~ %(proc_pe_diabetico)s",
                            "pe_diabetico_12m", "dt_ultima_avaliacao_pe_12m"));
  }
  std::string vac_join, measures, validity;
  // Adds up evidence over the four sources, so the same day recorded in two of them counts twice;
  // the figure is a number of records, not of days. None of the terms can be null, because each
  // lateral returns one row with a count.
  const std::string antropo =
      "(fai.antropo_12m + fp.antropo_12m + fac.antropo_12m + fvdt.antropo_12m)::INTEGER AS antropo_12m";
  const std::string visits = "fvdt.visitas_12m::INTEGER AS visitas_12m, fvdt.visitas_intervalo_dias::INTEGER AS visitas_intervalo_dias";
  if (c6) {
    // The day tested is the one on which the dose was applied, not the day of the vaccination
    // record. The lateral is joined for C6 only, and vac_join stays empty for the others.
    vac_join = R"SQL(
      LEFT JOIN LATERAL (
        SELECT COUNT(*) AS influenza_12m, MAX(vv.co_dim_tempo_vacina_aplicada) AS dt_ultima_influenza_12m
          FROM public.tb_fat_vacinacao vac
          JOIN public.tb_fat_vacinacao_vacina vv ON vv.co_fat_vacinacao = vac.co_seq_fat_vacinacao
          JOIN public.tb_dim_imunobiologico imuno ON imuno.co_seq_dim_imunobiologico = vv.co_dim_imunobiologico
         WHERE vac.co_fat_cidadao_pec = ANY(b.co_fat_cidadao_pec_ids)
           AND (vv.co_dim_tempo_vacina_aplicada + 0) BETWEEN b.inicio_12m_raw AND b.competencia_fim_raw
           AND TRIM(imuno.nu_identificador) IN ('33', '77')
      ) vac ON TRUE)SQL";
    // Measures that do not belong to the report are written as 0 under their usual names, so the
    // final select can read the same columns from each calc.
    measures = "0 AS consulta_6m, fai.consulta_12m::INTEGER AS consulta_12m, 0 AS pa_6m, " + antropo + ", " + visits +
               ", 0 AS hemoglobina_12m, 0 AS pe_diabetico_12m, vac.influenza_12m::INTEGER AS influenza_12m";
    // The keys are the practice letters, and their meaning depends on the report: 'b' is
    // anthropometry here and blood pressure for C4 and C5. A change of letter has to go together
    // with the practices of the configuration and the scoring.
    validity = "json_build_object('a', " +
               validade({{"atendimento_individual", day("fai.dt_ultima_consulta_12m")}}, 12) + ", 'b', " +
               antropo_validity() + ", 'c', " + visits_validity() + ", 'd', " +
               validade({{"vacinacao", day("vac.dt_ultima_influenza_12m")}}, 12) + ")";
  } else {
    // Blood pressure, and for C4 the two examinations, add attendances and procedures. C5 gets 0
    // for the examinations because its joins do not define those columns.
    measures = "fai.consulta_6m::INTEGER AS consulta_6m, 0 AS consulta_12m, (fai.pa_6m + fp.pa_6m)::INTEGER AS pa_6m, " +
               antropo + ", " + visits + ", " +
               (c4 ? "(fai.hemoglobina_12m + fp.hemoglobina_12m)::INTEGER AS hemoglobina_12m, "
                     "(fai.pe_diabetico_12m + fp.pe_diabetico_12m)::INTEGER AS pe_diabetico_12m"
                   : "0 AS hemoglobina_12m, 0 AS pe_diabetico_12m") +
               ", 0 AS influenza_12m";
    validity = "json_build_object('a', " +
               validade({{"atendimento_individual", day("fai.dt_ultima_consulta_6m")}}, 6) + ", 'b', " +
               validade({{"atendimento_individual", day("fai.dt_ultima_pa_6m")},
                         {"procedimento", day("fp.dt_ultima_pa_6m")}},
                        6) +
               ", 'c', " + antropo_validity() + ", 'd', " + visits_validity();
    // The object is left open above so that C4 can add its fifth and sixth practices; the closing
    // parenthesis comes after this branch for both reports.
    if (c4)
      validity += ", 'e', " +
                  validade({{"atendimento_individual", day("fai.dt_ultima_hemoglobina_glicada_12m")},
                            {"procedimento", day("fp.dt_ultima_hemoglobina_glicada_12m")}},
                           12) +
                  ", 'f', " +
                  validade({{"atendimento_individual", day("fai.dt_ultima_avaliacao_pe_12m")},
                            {"procedimento", day("fp.dt_ultima_avaliacao_pe_12m")}},
                           12);
    validity += ")";
  }
  // The C7 measures are filled with 0, the mirror of what c7_calc does with the chronic ones. Each
  // lateral returns one row, so calc has exactly the rows of base.
  return R"SQL(
calc AS (
    SELECT b.*, )SQL" + measures + R"SQL(,
           0 AS pccu_36m, 0 AS hpv_ate_competencia, 0 AS saude_sexual_12m, 0 AS mamografia_24m,
           )SQL" + validity + R"SQL( AS validade_praticas
      FROM base b)SQL" + fai_join(fai) + fp_join(fp) + linha_cuidado_fac_antropo_join_sql() +
         linha_cuidado_fvdt_join_sql() + vac_join + R"SQL(
))SQL";
}

// C7 windows reach 60 months: each fact table is read once per page, its
// evidence grouped per person and month, instead of once per base row.
std::string c7_calc() {
  // The conventional test looks back 36 months. The molecular one has no day limit of its own: the
  // 60-month range of the join is its window, and it applies only to months that end on or after
  // the start parameter. __PROC__ stands for the procedure text, which differs between the two
  // tables.
  const std::string conv = "a.co_dim_tempo >= mb.inicio_36m_raw AND __PROC__ ~ %(proc_pccu)s";
  const std::string mol =
      "mb.competencia_fim_raw >= %(c7_hpv_molecular_start_raw)s::BIGINT AND __PROC__ ~ %(proc_pccu_hpv_molecular)s";
  const std::string mamo = "a.co_dim_tempo >= mb.inicio_24m_raw AND __PROC__ ~ %(proc_mamografia)s";
  // Writes the CTE of one fact table, grouped by person and month. Because it starts from
  // c7_metricas_base with a LEFT JOIN, a person and month without any fact still gets a row, with
  // counts of 0.
  auto source = [&](const char* name, const char* table, const char* cbo, const char* proc, bool sexual) {
    auto p = [&](std::string s) {
      // Replaces every mark by the table's procedure expression. The loop ends because that
      // expression does not itself contain the mark.
      for (std::size_t at; (at = s.find("__PROC__")) != std::string::npos;) s.replace(at, 8, proc);
      return s;
    };
    // The occupation is tested in each FILTER instead of the WHERE, so facts by other occupations
    // are ignored without removing the person and month. Conventional and molecular are joined by
    // OR within one count, so a record that meets both is counted once.
    const std::string me = std::string("me.co_seq_dim_cbo IS NOT NULL AND ");
    std::string out = std::string(name) + R"SQL( AS (
    SELECT mb.co_seq_fat_cidadao_pec, mb.competencia,
           COUNT(a.co_dim_tempo) FILTER (WHERE )SQL" + me + "((" + p(conv) + ") OR (" + p(mol) + R"SQL())) AS pccu_36m,
           MAX(a.co_dim_tempo) FILTER (WHERE )SQL" + me + p(conv) + R"SQL() AS dt_ultimo_pccu_convencional_36m,
           MAX(a.co_dim_tempo) FILTER (WHERE )SQL" + me + p(mol) + R"SQL() AS dt_ultimo_hpv_molecular_60m,
           COUNT(a.co_dim_tempo) FILTER (WHERE )SQL" + me + p(mamo) + R"SQL() AS mamografia_24m,
           MAX(a.co_dim_tempo) FILTER (WHERE )SQL" + me + p(mamo) + ") AS dt_ultima_mamografia_24m";
    // Asked for on attendances only, which is why calc takes saude_sexual_12m from fai7 alone
    // while the other procedures add both tables.
    if (sexual) {
      const std::string sx = "a.co_dim_tempo >= mb.inicio_12m_raw AND (COALESCE(a.ds_filtro_ciaps, '') ~ "
                             "%(ciap_saude_sexual)s OR COALESCE(a.ds_filtro_cids, '') ~ %(cid_saude_sexual)s)";
      out += ",\n           COUNT(a.co_dim_tempo) FILTER (WHERE " + me + sx + ") AS saude_sexual_12m,\n"
             "           MAX(a.co_dim_tempo) FILTER (WHERE " + me + sx + ") AS dt_ultimo_cuidado_sexual_reprodutivo_12m";
    }
    out += std::string(R"SQL(
      FROM c7_metricas_base mb
      LEFT JOIN public.)SQL") + table + R"SQL( a
        ON a.co_fat_cidadao_pec = ANY(mb.co_fat_cidadao_pec_ids)
       AND (a.co_dim_tempo + 0) BETWEEN mb.inicio_60m_raw AND mb.competencia_fim_raw
      LEFT JOIN medico_enfermeiro me ON me.co_seq_dim_cbo = a.)SQL" + cbo + R"SQL(
     GROUP BY mb.co_seq_fat_cidadao_pec, mb.competencia
))SQL";
    return out;
  };
  const std::string conv_date = "GREATEST(" + day("fai7.dt_ultimo_pccu_convencional_36m") + ", " +
                                day("fp7.dt_ultimo_pccu_convencional_36m") + ")";
  const std::string mol_date =
      "GREATEST(" + day("fai7.dt_ultimo_hpv_molecular_60m") + ", " + day("fp7.dt_ultimo_hpv_molecular_60m") + ")";
  // The cytology branch whose validity ends later gives the date and window.
  const std::string conv_wins = "(" + mol_date + " IS NULL OR (" + conv_date + " IS NOT NULL AND (" + conv_date +
                                " + INTERVAL '36 months') >= (" + mol_date + " + INTERVAL '60 months')))";
  // The dates alone would mislead, since the windows differ: a conventional test of 2024-01-10
  // lasts to 2027-01-10, but an older molecular one of 2023-06-01 lasts to 2028-06-01 and wins. A
  // tie goes to the conventional one. With neither date, conv_wins is true, so the window's CASE
  // tests for two nulls first; otherwise it would report 36 months without any evidence.
  const std::string a_validity =
      "json_build_object('ultima_data', CASE WHEN " + conv_wins + " THEN " + conv_date + " ELSE " + mol_date +
      " END, 'janela_meses', CASE WHEN " + conv_date + " IS NULL AND " + mol_date + " IS NULL THEN NULL WHEN " +
      conv_wins + " THEN 36 ELSE 60 END, 'ultima_data_convencional', " + conv_date + ", 'ultima_data_molecular', " +
      mol_date +
      ", 'janela_meses_convencional', 36, 'janela_meses_molecular', 60, 'sem_expiracao', FALSE, "
      "'regra_molecular_inicio', '2026-01-01', 'fontes', json_build_object('atendimento_individual', "
      "json_build_object('convencional', " + day("fai7.dt_ultimo_pccu_convencional_36m") + ", 'molecular', " +
      day("fai7.dt_ultimo_hpv_molecular_60m") + "), 'procedimento', json_build_object('convencional', " +
      day("fp7.dt_ultimo_pccu_convencional_36m") + ", 'molecular', " + day("fp7.dt_ultimo_hpv_molecular_60m") + ")))";
  // The vaccine practice has no window and is marked as never expiring; the other three carry
  // theirs. Sexual health has one source, mammography two.
  const std::string validity =
      "json_build_object('a', " + a_validity +
      ", 'b', json_build_object('ultima_data', " + day("vac7.dt_ultima_vacina_hpv") +
      ", 'janela_meses', NULL, 'sem_expiracao', TRUE, 'fontes', json_build_object('vacinacao', " +
      day("vac7.dt_ultima_vacina_hpv") + ")), 'c', " +
      validade({{"atendimento_individual", day("fai7.dt_ultimo_cuidado_sexual_reprodutivo_12m")}}, 12) + ", 'd', " +
      validade({{"atendimento_individual", day("fai7.dt_ultima_mamografia_24m")},
                {"procedimento", day("fp7.dt_ultima_mamografia_24m")}},
               24) +
      ")";
  // Doses count from the ninth birthday up to the day before the fifteenth: for a birth on
  // 2012-05-20, keys from 20210520 and below 20270520, and not after the month's end. The test
  // goes into the join's ON, so a person without such a dose keeps a row with 0. A missing birth
  // date makes the bounds null and no dose matches.
  const std::string hpv_window =
      "vv.co_dim_tempo_vacina_aplicada <= mb.competencia_fim_raw AND vv.co_dim_tempo_vacina_aplicada >= " +
      raw("(mb.dt_nascimento + INTERVAL '9 years')::DATE") + " AND vv.co_dim_tempo_vacina_aplicada < " +
      raw("(mb.dt_nascimento + INTERVAL '15 years')::DATE");
  // The metrics are grouped per person and month and joined back on both columns; joining on the
  // person alone would multiply the rows by the number of months. Measures of the chronic reports
  // are written as 0, so calc offers the same columns as the one of chronic_calc.
  return R"SQL(
c7_metricas_base AS (
    SELECT DISTINCT co_seq_fat_cidadao_pec, co_fat_cidadao_pec_ids, competencia, dt_nascimento, competencia_fim_raw,
           inicio_12m_raw, inicio_24m_raw, inicio_36m_raw, inicio_60m_raw
      FROM base
),
)SQL" + source("c7_fai_metricas", "tb_fat_atendimento_individual", "co_dim_cbo_1", kFaiProc, true) + ",\n" +
         source("c7_fp_metricas", "tb_fat_proced_atend", "co_dim_cbo", kFpProc, false) + R"SQL(,
c7_vac_metricas AS (
    SELECT mb.co_seq_fat_cidadao_pec, mb.competencia,
           COUNT(vv.co_seq_fat_vacinacao_vacina) FILTER (WHERE TRIM(imuno.nu_identificador) IN ('67', '93')) AS hpv_ate_competencia,
           MAX(vv.co_dim_tempo_vacina_aplicada) FILTER (WHERE TRIM(imuno.nu_identificador) IN ('67', '93')) AS dt_ultima_vacina_hpv
      FROM c7_metricas_base mb
      LEFT JOIN public.tb_fat_vacinacao vac ON vac.co_fat_cidadao_pec = ANY(mb.co_fat_cidadao_pec_ids)
      LEFT JOIN public.tb_fat_vacinacao_vacina vv ON vv.co_fat_vacinacao = vac.co_seq_fat_vacinacao AND )SQL" +
         hpv_window + R"SQL(
      LEFT JOIN public.tb_dim_imunobiologico imuno ON imuno.co_seq_dim_imunobiologico = vv.co_dim_imunobiologico
     GROUP BY mb.co_seq_fat_cidadao_pec, mb.competencia
),
calc AS (
    SELECT b.*, 0 AS consulta_6m, 0 AS consulta_12m, 0 AS pa_6m, 0 AS antropo_12m, 0 AS visitas_12m,
           0 AS visitas_intervalo_dias, 0 AS hemoglobina_12m, 0 AS pe_diabetico_12m, 0 AS influenza_12m,
           (COALESCE(fai7.pccu_36m, 0) + COALESCE(fp7.pccu_36m, 0))::INTEGER AS pccu_36m,
           COALESCE(vac7.hpv_ate_competencia, 0)::INTEGER AS hpv_ate_competencia,
           COALESCE(fai7.saude_sexual_12m, 0)::INTEGER AS saude_sexual_12m,
           (COALESCE(fai7.mamografia_24m, 0) + COALESCE(fp7.mamografia_24m, 0))::INTEGER AS mamografia_24m,
           )SQL" + validity + R"SQL( AS validade_praticas
      FROM base b
      LEFT JOIN c7_fai_metricas fai7 ON fai7.co_seq_fat_cidadao_pec = b.co_seq_fat_cidadao_pec AND fai7.competencia = b.competencia
      LEFT JOIN c7_fp_metricas fp7 ON fp7.co_seq_fat_cidadao_pec = b.co_seq_fat_cidadao_pec AND fp7.competencia = b.competencia
      LEFT JOIN c7_vac_metricas vac7 ON vac7.co_seq_fat_cidadao_pec = b.co_seq_fat_cidadao_pec AND vac7.competencia = b.competencia
))SQL";
}

}  // namespace

// Either way the text defines a CTE named calc on top of base, with the same measure names and a
// validade_praticas column, so what follows need not know which rules were used.
std::string linha_cuidado_metricas_sql(const std::string& report) {
  return is_c7_rules(report) ? c7_calc() : chronic_calc(report);
}

// Assembles the complete load statement for one page. An unknown report throws before any text is
// built, which matters because the helpers would otherwise treat it under the C7 rules.
std::string linha_cuidado_query_sql(const std::string& report) {
  if (!is_linha_cuidado_report(report)) throw std::invalid_argument("Relatorio desconhecido: " + report);
  const std::string b = linha_cuidado_c7_faixa_b_sql();
  // The report test makes a band false outside C7 whatever the age. Bands overlap: at 55 a person
  // is in 14 to 69, 25 to 64 and 50 to 69 at once. Each expression is written both as a column and
  // inside detalhes, from the same string, so the two agree.
  auto faixa = [&](const std::string& cond) { return "(f.report = 'c7_prevencao_cancer' AND " + cond + ")"; };
  const std::string f_b = faixa(b), f_14 = faixa("f.idade BETWEEN 14 AND 69"), f_25 = faixa("f.idade BETWEEN 25 AND 64"),
                    f_50 = faixa("f.idade BETWEEN 50 AND 69");
  // page_info is the left side of the join, so a page whose candidates have no row for the months
  // still returns one row, with the page's count and next key and nulls for the person. The loader
  // can then move on to the next page, but must not store that row as a person. MAX falls back to
  // last_id when the page is empty.
  return "WITH" + linha_cuidado_base_ctes_sql(report) + "," + linha_cuidado_metricas_sql(report) + ",\n" +
         linha_cuidado_scored_sql(report) + R"SQL(,
page_info AS (
    SELECT COUNT(*)::INTEGER AS __page_total_rows,
           COALESCE(MAX(co_seq_fat_cidadao_pec), %(last_id)s::BIGINT)::BIGINT AS __page_next_last_id
      FROM candidate_ids
)
SELECT pi.__page_total_rows, pi.__page_next_last_id,
       f.quadrimestre, f.report, f.report_label, f.competencia, f.competencia_label, f.mes, f.ano, f.competencia_fim,
       f.co_seq_fat_cidadao_pec AS order_by, f.co_seq_fat_cidadao_pec AS co_fat_cidadao_pec, f.co_seq_cidadao AS co_cidadao,
       f.no_cidadao, f.nu_cpf_cidadao, f.nu_cns_cidadao, f.dt_nascimento, f.idade, f.ds_sexo, f.nu_cnes,
       f.no_unidade_saude, f.nu_ine, f.no_equipe, f.nu_micro_area, f.tipo_equipe,
       f.count_a, f.count_b, f.count_c, f.count_d, f.count_e, f.count_f,
       f.visitas_12m AS count_visitas_distintas, f.visitas_intervalo_dias,
       f.pratica_a_ok, f.pratica_b_ok, f.pratica_c_ok, f.pratica_d_ok, f.pratica_e_ok, f.pratica_f_ok,
       f.pratica_a_dispensada, f.pratica_b_dispensada, f.pratica_c_dispensada, f.pratica_d_dispensada,
       f.pratica_e_dispensada, f.pratica_f_dispensada,
       )SQL" + f_b + " AS faixa_c7_9_14, " + f_14 + " AS faixa_c7_14_69, " + f_25 + " AS faixa_c7_25_64, " + f_50 +
         R"SQL( AS faixa_c7_50_69,
       f.tem_cadastro_individual, f.cadastro_sem_saida, f.vinculado_equipe_valida, f.fora_area, f.mudou_territorio,
       f.obito, f.elegivel_indicador, f.motivo_inelegibilidade, f.pontos, f.pontos::NUMERIC(6,2) AS percentual,
       json_build_object('consulta_6m', f.consulta_6m, 'consulta_12m', f.consulta_12m, 'pa_6m', f.pa_6m,
                         'antropo_12m', f.antropo_12m, 'visitas_12m', f.visitas_12m,
                         'visitas_intervalo_dias', f.visitas_intervalo_dias, 'hemoglobina_12m', f.hemoglobina_12m,
                         'pe_diabetico_12m', f.pe_diabetico_12m, 'influenza_12m', f.influenza_12m,
                         'pccu_36m', f.pccu_36m, 'hpv_ate_competencia', f.hpv_ate_competencia,
                         'saude_sexual_12m', f.saude_sexual_12m, 'mamografia_24m', f.mamografia_24m,
                         'faixa_c7_9_14', )SQL" + f_b + ", 'faixa_c7_14_69', " + f_14 + ", 'faixa_c7_25_64', " + f_25 +
         ", 'faixa_c7_50_69', " + f_50 + R"SQL(,
                         'fora_area', f.fora_area, 'mudou_territorio', f.mudou_territorio, 'obito', f.obito,
                         'elegivel_indicador', f.elegivel_indicador, 'motivo_inelegibilidade', f.motivo_inelegibilidade,
                         'condicao_ativa', f.condicao_ativa, 'validade_praticas', f.validade_praticas) AS detalhes
  FROM page_info pi
  LEFT JOIN final f ON TRUE
 ORDER BY f.co_seq_fat_cidadao_pec NULLS LAST, f.ano NULLS LAST, f.mes NULLS LAST)SQL";
}

}  // namespace quorvel::indicators
