/*
 * Builds the PostgreSQL text that reads one page of oral-health nominal rows from the PEC tables,
 * and a lighter query that only sums up a page. Each nominal query opens with the team CTEs;
 * page_ids then takes ids above %(last_id)s, page_info counts them, data_rows expands just those
 * ids, and tail() joins the two results. The report chooses the builder: attendance_query() for B1
 * and B2, activity_query() for B4, procedure_query() for the rest. Fragments share table aliases
 * such as ao, proc, fac, cbo, prof and esb, so an alias renamed in a join must be renamed in the
 * filters and selects too. Values stay as named placeholders that saude_bucal_params() fills.
 */
#include "indicators/oral_health/queries.hpp"

#include "indicators/c1_c3/team_types.hpp"
#include "indicators/oral_health/config.hpp"
#include "indicators/oral_health/nominal_rows.hpp"
#include "indicators/oral_health/rules.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

std::string in(const std::vector<std::string>& l) { return "(" + _sql_in(l) + ")"; }
std::string dentists() { return in(BUCAL_DENTIST_CBOS()); }
// Both ends are inclusive. The two dates are converted to day keys and the stored column is
// compared as it is.
std::string window(const std::string& col) {
  return col + " BETWEEN " + day_key_sql("%(startQuad)s::DATE") + " AND " + day_key_sql("%(endQuad)s::DATE");
}
// Ends with a comma, so the caller must continue with another CTE. Joins on esb and uom_atribuicao
// in the fragments below depend on this prefix.
std::string head() { return "WITH " + saude_bucal_esb_cte() + "," + saude_bucal_uom_cte() + ",\n"; }

// The month fields of an event date expression.
std::string month_fields(const std::string& d) {
  // For an event on 2024-02-10 this gives '2024-02', '02/2024', 2, 2024 and 2024-02-29: the month
  // start plus one month is 2024-03-01, less one day. The months are added before the day is taken
  // off, which makes it right for months of any length.
  return "TO_CHAR(" + d + ", 'YYYY-MM') AS competencia, TO_CHAR(" + d + ", 'MM/YYYY') AS competencia_label, "
         "EXTRACT(MONTH FROM " + d + ")::INTEGER AS mes, EXTRACT(YEAR FROM " + d + ")::INTEGER AS ano, "
         "(DATE_TRUNC('month', " + d + ") + INTERVAL '1 month - 1 day')::DATE AS competencia_fim";
}
// Only an eight-digit key is converted. A null key becomes 0, fails the pattern and gives NULL,
// since the CASE has no ELSE; the test comes first so that such a key never reaches the date
// conversion.
std::string birth(const std::string& a) {
  return "CASE WHEN COALESCE(" + a + ".co_dim_tempo_nascimento, 0)::TEXT ~ '^[0-9]{8}$' THEN " +
         date_of_key_sql(a + ".co_dim_tempo_nascimento") + " END";
}
// Counts completed years: born 2018-06-15, a person is 5 on 2024-06-14 and 6 the day after. An
// unknown birth date gives NULL.
std::string years(const std::string& at, const std::string& born) {
  return "EXTRACT(YEAR FROM AGE(" + at + ", " + born + "))::INTEGER";
}
std::string esb_columns() {
  return "esb.nu_cnes, esb.no_unidade_saude, esb.nu_ine, esb.no_equipe";
}
// Which registration gives a row its micro-area: the newest one of the month
// (its micro-area, empty when it has none), or the newest one that has a
// micro-area (the rule of the micro-area enrichment).
enum class AreaOf { newest_registration, newest_with_area };

// The newest active, identifiable registration of a person valid in the
// month of `inicio` .. `fim` (day-key expressions), matched by `match`.
std::string micro_area_lateral(const std::string& match, const std::string& inicio, const std::string& fim,
                               const std::string& name, AreaOf rule = AreaOf::newest_registration) {
  // The two date tests check for overlap with the month, so for March 2024 a registration dated
  // 2024-03-15 and valid until 2024-03-20 counts, as does one from 2022 that is still valid. LIMIT
  // 1 with a LEFT JOIN ON TRUE keeps exactly one row per event, whether or not a registration is
  // found. When the newest registration has no micro-area, the default rule returns that empty
  // value, while newest_with_area goes on to an older one.
  return "LEFT JOIN LATERAL (SELECT ci.nu_micro_area FROM tb_fat_cad_individual ci WHERE " + match +
         " AND ci.co_dim_tempo <= " + fim + " AND ci.co_dim_tempo_validade >= " + inicio +
         " AND ci.st_ficha_inativa = 0" +
         (rule == AreaOf::newest_with_area ? " AND COALESCE(ci.nu_micro_area, '') <> ''" : "") +
         " AND (COALESCE(ci.nu_cns::TEXT, '') ~ '^[0-9]{15}$' OR COALESCE(ci.nu_cpf_cidadao, '') ~ '^[0-9]{11}$') "
         "ORDER BY ci.co_seq_fat_cad_individual DESC LIMIT 1) " + name + " ON TRUE";
}
// The final select: the page's two columns and the nominal rows.
std::string tail() {
  // page_info is on the left of the join, so a page without data rows still returns one row, with
  // the paging values set and all nominal columns null. With data, the paging values repeat on
  // each row. source_key settles the order when several rows share one order_by, as the
  // participants of a B4 activity do.
  return "\nSELECT pi.__page_total_rows, pi.__page_next_last_id, dr.quadrimestre, dr.report, dr.report_label, "
         "dr.competencia, dr.competencia_label, dr.mes, dr.ano, dr.competencia_fim, dr.order_by, dr.source_key, "
         "dr.dt_registro, dr.co_fat_cidadao_pec, dr.no_cidadao, dr.nu_cpf_cidadao, dr.nu_cns_cidadao, dr.dt_nascimento, "
         "dr.idade, dr.ds_sexo, dr.nu_cnes, dr.no_unidade_saude, dr.nu_ine, dr.no_equipe, dr.nu_micro_area, "
         "dr.tipo_equipe, dr.no_profissional, dr.nu_cbo, dr.co_proced, dr.ds_proced, dr.tipo_registro, dr.quantidade, "
         "dr.is_numerador, dr.is_denominador, dr.detalhes\nFROM page_info pi LEFT JOIN data_rows dr ON TRUE\n"
         "ORDER BY dr.order_by NULLS LAST, dr.source_key";
}
// The count covers the ids of this page, so it never exceeds %(limit)s. MAX over no ids is NULL
// and falls back to the incoming id: after last_id 500, an empty page reports 0 rows and 500
// again, so the position never moves backwards.
std::string page_info(const std::string& key) {
  return "page_info AS (SELECT COUNT(*)::INTEGER AS __page_total_rows, COALESCE(MAX(" + key +
         "), %(last_id)s::BIGINT)::BIGINT AS __page_next_last_id FROM page_ids)";
}

// --- B1 and B2 ------------------------------------------------------------------

std::string attendance_joins(const std::string& a) {
  // The inner joins also filter: an attendance without a known CBO, team, professional or citizen
  // fact, or whose effective team is not in esb, disappears. uom_atribuicao is a LEFT JOIN because
  // most of that choice is made by uom_ine_efetivo(), and attendances without an assignment must
  // still reach it. Only the attendance alias varies; the other aliases are fixed.
  return "JOIN tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = " + a + ".co_dim_cbo_1\n"
         "JOIN tb_dim_equipe de ON de.co_seq_dim_equipe = " + a + ".co_dim_equipe_1\n"
         "JOIN tb_dim_profissional prof ON prof.co_seq_dim_profissional = " + a + ".co_dim_profissional_1\n"
         "JOIN tb_fat_cidadao_pec fcp ON fcp.co_seq_fat_cidadao_pec = " + a + ".co_fat_cidadao_pec\n"
         "LEFT JOIN uom_atribuicao ua ON ua.co_dim_unidade = " + a + ".co_dim_unidade_saude_1 AND ua.co_dim_profissional = " +
         a + ".co_dim_profissional_1\n"
         "JOIN esb ON esb.nu_ine = " + uom_ine_efetivo() + "\n"
         "LEFT JOIN tb_dim_tipo_consulta_odonto tpo ON tpo.co_seq_dim_tipo_cnsulta_odonto = " + a + ".co_dim_tipo_consulta\n";
}

// An earlier first consultation or concluded treatment of the same person
// by a dentist of the same CNS in the twelve months before `ref` (the
// attendance alias), `ev` being the event alias.
std::string earlier_event(const std::string& ev, const std::string& ref, const std::string& ref_prof_cns,
                          const std::string& ref_cidadao) {
  // The lower bound is exclusive: for a reference on 2024-05-10, an event on 2023-05-10 no longer
  // counts and one on 2023-05-11 does. On the same day the smaller attendance id is the earlier
  // one, which also stops an attendance from being its own predecessor. The consultation type is a
  // LEFT JOIN so that a concluded treatment without a type still counts.
  return "EXISTS (SELECT 1 FROM tb_fat_atendimento_odonto " + ev + "\n"
         "  JOIN tb_dim_profissional " + ev + "_prof ON " + ev + "_prof.co_seq_dim_profissional = " + ev +
         ".co_dim_profissional_1\n"
         "  JOIN tb_dim_cbo " + ev + "_cbo ON " + ev + "_cbo.co_seq_dim_cbo = " + ev + ".co_dim_cbo_1\n"
         "  LEFT JOIN tb_dim_tipo_consulta_odonto " + ev + "_tpo ON " + ev + "_tpo.co_seq_dim_tipo_cnsulta_odonto = " + ev +
         ".co_dim_tipo_consulta\n"
         "  WHERE " + saude_bucal_mesmo_cadastro_sql(ev, ref, ref_cidadao) + "\n"
         "    AND " + ev + "_prof.nu_cns = " + ref_prof_cns + " AND " + ev + "_cbo.nu_cbo IN " + dentists() + "\n"
         "    AND " + ev + ".co_dim_tempo > " + day_key_sql("(" + date_of_key_sql(ref + ".co_dim_tempo") + " - INTERVAL '12 months')") + "\n"
         "    AND " + ev + ".co_dim_tempo <= " + ref + ".co_dim_tempo\n"
         "    AND (" + ev + ".co_dim_tempo < " + ref + ".co_dim_tempo OR " + ev + ".co_seq_fat_atd_odnt < " + ref +
         ".co_seq_fat_atd_odnt)\n"
         "    AND (" + ev + "_tpo.nu_identificador = '1' OR " + ev + ".st_conduta_tratamento_concluid = 1))";
}

// Finds the first consultation that the attendance `ao` may conclude, as prim_ref. It needs the
// aliases ao and prof from attendance_joins() and the team CTEs from head(), so it can only follow
// them in the FROM clause.
std::string reference_first_consultation() {
  // A candidate has the same person and professional CNS, lies within twelve months (here the
  // lower end is inclusive), has no earlier event of its own and no other concluded treatment
  // between it and `ao`. With a first consultation on 2024-01-08 and `ao` on 2024-05-10, a
  // treatment concluded on 2024-03-01 rules the pair out. Nothing excludes `ao` itself, so one
  // attendance can be both the first consultation and its conclusion. The newest candidate wins.
  return "LEFT JOIN LATERAL (SELECT prim.co_seq_fat_atd_odnt, " + date_of_key_sql("prim.co_dim_tempo") + " AS dt\n"
         "  FROM tb_fat_atendimento_odonto prim\n"
         "  JOIN tb_dim_profissional prim_prof ON prim_prof.co_seq_dim_profissional = prim.co_dim_profissional_1\n"
         "  JOIN tb_dim_cbo prim_cbo ON prim_cbo.co_seq_dim_cbo = prim.co_dim_cbo_1\n"
         "  JOIN tb_dim_tipo_consulta_odonto prim_tpo ON prim_tpo.co_seq_dim_tipo_cnsulta_odonto = prim.co_dim_tipo_consulta\n"
         "  JOIN tb_dim_equipe prim_de ON prim_de.co_seq_dim_equipe = prim.co_dim_equipe_1\n"
         "  LEFT JOIN uom_atribuicao prim_ua ON prim_ua.co_dim_unidade = prim.co_dim_unidade_saude_1 AND "
         "prim_ua.co_dim_profissional = prim.co_dim_profissional_1\n"
         "  JOIN esb prim_esb ON prim_esb.nu_ine = " + uom_ine_efetivo("prim_ua", "prim_de") + "\n"
         "  LEFT JOIN tb_fat_cidadao_pec prim_fcp ON prim_fcp.co_seq_fat_cidadao_pec = prim.co_fat_cidadao_pec\n"
         "  WHERE " + saude_bucal_mesmo_cadastro_sql("prim", "ao") + "\n"
         "    AND prim_prof.nu_cns = prof.nu_cns AND prim_cbo.nu_cbo IN " + dentists() + " AND prim_tpo.nu_identificador = '1'\n"
         "    AND prim.co_dim_tempo BETWEEN " + day_key_sql("(" + date_of_key_sql("ao.co_dim_tempo") + " - INTERVAL '12 months')") +
         " AND ao.co_dim_tempo\n"
         "    AND NOT " + earlier_event("ant_prim", "prim", "prim_prof.nu_cns", "prim_fcp") + "\n"
         "    AND NOT EXISTS (SELECT 1 FROM tb_fat_atendimento_odonto trat_ant\n"
         "      JOIN tb_dim_profissional trat_prof ON trat_prof.co_seq_dim_profissional = trat_ant.co_dim_profissional_1\n"
         "      JOIN tb_dim_cbo trat_cbo ON trat_cbo.co_seq_dim_cbo = trat_ant.co_dim_cbo_1\n"
         "      WHERE " + saude_bucal_mesmo_cadastro_sql("trat_ant", "prim", "prim_fcp") + "\n"
         "        AND trat_prof.nu_cns = prim_prof.nu_cns AND trat_cbo.nu_cbo IN " + dentists() + "\n"
         "        AND trat_ant.co_seq_fat_atd_odnt <> ao.co_seq_fat_atd_odnt AND trat_ant.st_conduta_tratamento_concluid = 1\n"
         "        AND trat_ant.co_dim_tempo >= prim.co_dim_tempo\n"
         "        AND (trat_ant.co_dim_tempo < ao.co_dim_tempo OR (trat_ant.co_dim_tempo = ao.co_dim_tempo AND "
         "trat_ant.co_seq_fat_atd_odnt < ao.co_seq_fat_atd_odnt)))\n"
         "  ORDER BY prim.co_dim_tempo DESC, prim.co_seq_fat_atd_odnt DESC LIMIT 1) prim_ref ON TRUE\n";
}

// B1 reads first consultations only; B2 also reads concluded treatments, since its numerator and
// denominator are different events. The steps are page_ids, base (facts and lookups), marcados
// (the two flags) and data_rows. Attendances that end with neither flag are dropped after paging,
// so a page can return fewer rows than its total says.
std::string attendance_query(bool b1) {
  const std::string consulta =
      b1 ? "tpo.nu_identificador = '1'" : "(tpo.nu_identificador = '1' OR ao.st_conduta_tratamento_concluid = 1)";
  // page_selection() spells out the same conditions for the page summary; a change to one must be
  // made in both, or the two disagree on which ids form a page. The identification condition is
  // glued straight onto AND, so its text must begin with a space, line break or parenthesis.
  const std::string filters = "ao.co_fat_cidadao_pec IS NOT NULL AND " + window("ao.co_dim_tempo") +
                              _dim_unidade_ibge_filter("ao", "co_dim_unidade_saude_1") + "\n  AND cbo.nu_cbo IN " +
                              dentists() + " AND" + saude_bucal_identificacao_sql() + "\n  AND " + consulta;
  const std::string dt = date_of_key_sql("ao.co_dim_tempo");
  // Age is taken at this month end, not on the day of the attendance: someone born 2000-03-20 and
  // seen on 2024-03-05 is listed as 24.
  const std::string fim = "(DATE_TRUNC('month', " + dt + ") + INTERVAL '1 month - 1 day')::DATE";
  std::string sql = head();
  // The limit is applied to bare ids first, so the lateral and EXISTS lookups below run for one
  // page of attendances and not for the whole period. Ordering by id makes the highest id of a
  // page the start of the next.
  sql += "page_ids AS (SELECT ao.co_seq_fat_atd_odnt FROM tb_fat_atendimento_odonto ao\n" + attendance_joins("ao") +
         "WHERE ao.co_seq_fat_atd_odnt > %(last_id)s::BIGINT AND " + filters +
         "\nORDER BY ao.co_seq_fat_atd_odnt LIMIT %(limit)s::BIGINT),\n" + page_info("co_seq_fat_atd_odnt") + ",\n";
  // The page ids already passed the filters, so only the joins are repeated here. B1 does not need
  // the reference consultation and selects FALSE and a null date in its place, which keeps the
  // columns the same for the next step.
  sql += "base AS (SELECT ao.co_seq_fat_atd_odnt, ao.co_fat_cidadao_pec, ao.st_conduta_tratamento_concluid, "
         "tpo.nu_identificador AS tipo_consulta_identificador, " + dt + " AS dt_registro, " + fim +
         " AS competencia_fim_evento, " + esb_columns() + ", esb.tipo_equipe, cbo.nu_cbo::TEXT AS nu_cbo, "
         "prof.no_profissional::TEXT AS no_profissional, prof.nu_cns::TEXT AS nu_cns_profissional, "
         "fcp.co_cidadao AS co_cidadao_pec, fcp.no_cidadao::TEXT AS no_cidadao, fcp.nu_cpf_cidadao::TEXT AS "
         "nu_cpf_cidadao, fcp.nu_cns::TEXT AS "
         "nu_cns_cidadao, " + birth("fcp") + " AS dt_nascimento, COALESCE(cad.nu_micro_area, '') AS cad_nu_micro_area,\n"
         "  NOT " + earlier_event("ant", "ao", "prof.nu_cns", "fcp") + " AS sem_evento_12m,\n  " +
         (b1 ? std::string("FALSE AS possui_primeira_12m, NULL::DATE AS dt_primeira_consulta_12m\n")
             : std::string("prim_ref.co_seq_fat_atd_odnt IS NOT NULL AS possui_primeira_12m, prim_ref.dt AS "
                           "dt_primeira_consulta_12m\n")) +
         "FROM page_ids p JOIN tb_fat_atendimento_odonto ao ON ao.co_seq_fat_atd_odnt = p.co_seq_fat_atd_odnt\n" +
         attendance_joins("ao") +
         micro_area_lateral("ci.co_fat_cidadao_pec = ao.co_fat_cidadao_pec", day_key_sql("DATE_TRUNC('month', " + dt + ")"),
                            day_key_sql(fim), "cad") +
         "\n" + (b1 ? std::string() : reference_first_consultation()) + "),\n";
  // A separate step because a SELECT cannot use its own aliases, and the flags are needed several
  // times below. first_valid is a type '1' consultation with no event in the previous twelve
  // months; tratamento_valid is a concluded treatment with a reference consultation, which for B1
  // is never true. COALESCE turns null inputs into a plain false.
  sql += "marcados AS (SELECT b.*, (COALESCE(b.tipo_consulta_identificador, '') = '1' AND b.sem_evento_12m) AS "
         "first_valid, (COALESCE(b.st_conduta_tratamento_concluid, 0) = 1 AND b.possui_primeira_12m) AS "
         "tratamento_valid FROM base b),\n";
  // In B1 a valid first consultation is the numerator and no row is a denominator. In B2 a valid
  // treatment is the numerator and a valid first consultation the denominator, so an attendance
  // that is both becomes NUMERADOR_DENOMINADOR. The final WHERE drops rows with neither flag,
  // which is why the ELSE branch can say DENOMINADOR.
  const std::string num = b1 ? "m.first_valid" : "m.tratamento_valid";
  const std::string den = b1 ? "FALSE" : "m.first_valid";
  // The row's role follows its two flags.
  sql += "data_rows AS (SELECT %(quadrimestre)s::TEXT AS quadrimestre, %(report)s::TEXT AS report, "
         "%(report_label)s::TEXT AS report_label, TO_CHAR(m.dt_registro, 'YYYY-MM') AS competencia, "
         "TO_CHAR(m.dt_registro, 'MM/YYYY') AS competencia_label, EXTRACT(MONTH FROM m.dt_registro)::INTEGER AS mes, "
         "EXTRACT(YEAR FROM m.dt_registro)::INTEGER AS ano, m.competencia_fim_evento AS competencia_fim, "
         "m.co_seq_fat_atd_odnt::BIGINT AS order_by, 'atd:' || m.co_seq_fat_atd_odnt AS source_key, m.dt_registro, "
         "m.co_fat_cidadao_pec::BIGINT AS co_fat_cidadao_pec, m.no_cidadao, m.nu_cpf_cidadao, m.nu_cns_cidadao, "
         "m.dt_nascimento, " + years("m.competencia_fim_evento", "m.dt_nascimento") + " AS idade, NULL::TEXT AS ds_sexo, "
         "m.nu_cnes, m.no_unidade_saude, m.nu_ine, m.no_equipe, m.cad_nu_micro_area AS nu_micro_area, m.tipo_equipe, "
         "m.no_profissional, m.nu_cbo, CASE WHEN m.first_valid THEN '0301010153' END AS co_proced, CASE WHEN "
         "m.first_valid THEN 'Primeira consulta odontologica programatica' END AS ds_proced, "
         "CASE WHEN " + num + " AND " + den + " THEN 'NUMERADOR_DENOMINADOR' WHEN " + num +
         " THEN 'NUMERADOR' ELSE 'DENOMINADOR' END AS tipo_registro, 1::NUMERIC AS quantidade, " + num +
         " AS is_numerador, " + den + " AS is_denominador, jsonb_build_object('primeira_consulta_valida', "
         "m.first_valid, 'tratamento_concluido_valido', m.tratamento_valid, 'sem_evento_12m', m.sem_evento_12m, "
         "'possui_primeira_12m', m.possui_primeira_12m, 'dt_primeira_consulta_12m', m.dt_primeira_consulta_12m, "
         "'nu_cns_profissional', m.nu_cns_profissional) || " + citizen_code_sql("m.co_cidadao_pec") +
         " AS detalhes FROM marcados m WHERE " +
         (b1 ? std::string("m.first_valid") : std::string("m.first_valid OR m.tratamento_valid")) + ")";
  return sql + tail();
}

// --- B3, B5, B6 -----------------------------------------------------------------

std::string procedure_joins() {
  // The conditions of a ProcedureRule are pasted into queries built on these joins, so they can
  // only name the aliases given here and `proc` itself.
  return "JOIN tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = proc.co_dim_cbo_1\n"
         "JOIN tb_dim_equipe de ON de.co_seq_dim_equipe = proc.co_dim_equipe_1\n"
         "JOIN tb_dim_profissional prof ON prof.co_seq_dim_profissional = proc.co_dim_profissional_1\n"
         "JOIN tb_fat_cidadao_pec fcp ON fcp.co_seq_fat_cidadao_pec = proc.co_fat_cidadao_pec\n"
         "JOIN tb_dim_procedimento dp ON dp.co_seq_dim_procedimento = proc.co_dim_procedimento\n"
         "LEFT JOIN uom_atribuicao ua ON ua.co_dim_unidade = proc.co_dim_unidade_saude_1 AND ua.co_dim_profissional = "
         "proc.co_dim_profissional_1\n"
         "JOIN esb ON esb.nu_ine = " + uom_ine_efetivo() + "\n";
}

// One nominal row stands for one procedure record, and each row kept is in the denominator; the
// numerator condition only decides whether it counts there as well.
std::string procedure_query(const std::string& report) {
  // Both parts used here are SQL text: `onde` selects the records that enter the page, `numerador`
  // marks rows already selected.
  const ProcedureRule r = saude_bucal_regra_procedimento(report);
  const std::string dt = date_of_key_sql("proc.co_dim_tempo");
  // A null or zero quantity counts as 1, and other values stay as stored, so 3 remains 3.
  const std::string qty = "CASE WHEN COALESCE(proc.qt_procedimentos, 0) = 0 THEN 1 ELSE proc.qt_procedimentos END::NUMERIC";
  std::string sql = head();
  // `onde` is applied here only. data_rows starts from these ids and needs no second filter.
  sql += "page_ids AS (SELECT proc.co_seq_fat_atend_odonto_proced FROM tb_fat_atend_odonto_proced proc\n" +
         procedure_joins() + "WHERE proc.co_seq_fat_atend_odonto_proced > %(last_id)s::BIGINT AND " +
         window("proc.co_dim_tempo") + _dim_unidade_ibge_filter("proc", "co_dim_unidade_saude_1") + "\n  AND " + r.onde +
         " AND" + saude_bucal_identificacao_sql() +
         "\nORDER BY proc.co_seq_fat_atend_odonto_proced LIMIT %(limit)s::BIGINT),\n" +
         page_info("co_seq_fat_atend_odonto_proced") + ",\n";
  // CPF and CNS fall back to the values on the procedure record when the citizen fact has none.
  // Age is taken on the day of the event, unlike in attendance_query(). A numerator condition that
  // evaluates to null gives DENOMINADOR in the CASE and FALSE through COALESCE, so the label and
  // the flag agree.
  sql += "data_rows AS (SELECT %(quadrimestre)s::TEXT AS quadrimestre, %(report)s::TEXT AS report, "
         "%(report_label)s::TEXT AS report_label, " + month_fields(dt) +
         ", proc.co_seq_fat_atend_odonto_proced::BIGINT AS order_by, 'proc:' || proc.co_seq_fat_atend_odonto_proced AS "
         "source_key, " + dt + " AS dt_registro, proc.co_fat_cidadao_pec::BIGINT AS co_fat_cidadao_pec, "
         "fcp.no_cidadao::TEXT AS no_cidadao, COALESCE(fcp.nu_cpf_cidadao::TEXT, proc.nu_cpf_cidadao::TEXT) AS "
         "nu_cpf_cidadao, COALESCE(fcp.nu_cns::TEXT, proc.nu_cns::TEXT) AS nu_cns_cidadao, " + birth("fcp") +
         " AS dt_nascimento, " + years(dt, birth("fcp")) + " AS idade, NULL::TEXT AS ds_sexo, " + esb_columns() +
         ", cad.nu_micro_area::TEXT AS nu_micro_area, esb.tipo_equipe, prof.no_profissional::TEXT AS no_profissional, "
         "cbo.nu_cbo::TEXT AS nu_cbo, dp.co_proced::TEXT AS co_proced, dp.ds_proced::TEXT AS ds_proced, CASE WHEN " +
         r.numerador + " THEN 'NUMERADOR_DENOMINADOR' ELSE 'DENOMINADOR' END AS tipo_registro, " + qty +
         " AS quantidade, COALESCE(" + r.numerador + ", FALSE) AS is_numerador, TRUE AS is_denominador, "
         "jsonb_build_object('procedimento', dp.co_proced, 'quantidade', " + qty + ") || " +
         citizen_code_sql("fcp.co_cidadao") + " AS detalhes\n"
         "FROM page_ids p JOIN tb_fat_atend_odonto_proced proc ON proc.co_seq_fat_atend_odonto_proced = "
         "p.co_seq_fat_atend_odonto_proced\n" + procedure_joins() +
         // The registration lookup of the micro-area enrichment, done here for
         // the page's rows at once; rows it leaves empty are looked up again.
         micro_area_lateral("ci.co_fat_cidadao_pec = proc.co_fat_cidadao_pec",
                            day_key_sql("DATE_TRUNC('month', " + dt + ")"),
                            day_key_sql("(DATE_TRUNC('month', " + dt + ") + INTERVAL '1 month - 1 day')::DATE"), "cad",
                            AreaOf::newest_with_area) +
         ")";
  return sql + tail();
}

// The person of a citizen fact row: its citizen when known, else the fact itself.
std::string person_of(const std::string& c) {
  // The prefixes keep the two id ranges apart: citizen 42 is 'cid:42' and fact 42 is 'pec:42'.
  // Facts that share a citizen get the same text and so count as one person.
  return "CASE WHEN COALESCE(" + c + ".co_cidadao, 0) > 0 THEN 'cid:' || " + c + ".co_cidadao ELSE 'pec:' || " + c +
         ".co_seq_fat_cidadao_pec END";
}

// --- B4 -------------------------------------------------------------------------

std::string activity_joins() {
  // `fac` is a participant line and `atv` its activity. The activity's procedure is a LEFT JOIN
  // because an activity can also qualify through its practice filter alone, with no procedure at
  // all.
  return "JOIN tb_fat_atividade_coletiva atv ON atv.co_seq_fat_atividade_coletiva = fac.co_fat_atividade_coletiva\n"
         "LEFT JOIN tb_dim_procedimento esc_proc ON esc_proc.co_seq_dim_procedimento = atv.co_dim_procedimento\n"
         "JOIN tb_dim_equipe de ON de.co_seq_dim_equipe = fac.co_dim_equipe\n"
         "JOIN tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = fac.co_dim_cbo\n"
         "JOIN tb_dim_profissional prof ON prof.co_seq_dim_profissional = fac.co_dim_profissional\n"
         "LEFT JOIN uom_atribuicao ua ON ua.co_dim_unidade = fac.co_dim_unidade_saude AND ua.co_dim_profissional = "
         "fac.co_dim_profissional\n"
         "JOIN esb ON esb.nu_ine = " + uom_ine_efetivo() + "\n";
}

// Used both to choose activities and to choose participants, so the two steps cannot drift apart.
// The participant and the professional must each have a 15-digit CNS.
std::string activity_keep() {
  // A copy, because the lists of the other two groups are appended to it and the shared static
  // list must stay unchanged.
  std::vector<std::string> cbos = BUCAL_DENTIST_CBOS();
  for (const auto* l : {&BUCAL_TSB_CBOS(), &BUCAL_ASB_CBOS()}) cbos.insert(cbos.end(), l->begin(), l->end());
  return "cbo.nu_cbo IN " + in(cbos) + " AND COALESCE(fac.nu_participante_cns::TEXT, '') ~ '^[0-9]{15}$' AND "
         "COALESCE(prof.nu_cns::TEXT, '') ~ '^[0-9]{15}$' AND " + saude_bucal_b4_escovacao_sql();
}

// Pages count activities, not participants, so one activity is never split between two pages, and
// a page usually holds more rows than %(limit)s would suggest. Paging by participant would not
// work with this key, because moving last_id past an activity would skip the participants still
// unread.
std::string activity_query() {
  const std::string dt = date_of_key_sql("fac.co_dim_tempo");
  // The birth date of the matched person comes first, the one written on the activity sheet
  // second.
  const std::string born = "COALESCE(" + birth("pm") + ", fac.dt_participante_nascimento)";
  const std::string fim = "(DATE_TRUNC('month', " + dt + ") + INTERVAL '1 month - 1 day')::DATE";
  // Identifies the participant by citizen, then by citizen fact, then by the CNS on the sheet. The
  // source key joins this to the activity and team, for example 'fac:10:' followed by the team's
  // INE and ':cid:42', so a person listed twice in one activity under one team yields the same key
  // twice, and the upsert keeps the first.
  const std::string person_key =
      "CASE WHEN COALESCE(pm.co_cidadao, 0) > 0 THEN 'cid:' || pm.co_cidadao WHEN COALESCE(pm.co_seq_fat_cidadao_pec, 0) "
      "> 0 THEN 'pec:' || pm.co_seq_fat_cidadao_pec ELSE 'cns:' || BTRIM(fac.nu_participante_cns::TEXT) END";
  std::string sql = head();
  // DISTINCT is needed because an activity appears once per participant. Age is not tested here,
  // so an activity without children of the right age still counts in the page and last_id moves
  // past it, though it gives no rows.
  sql += "page_ids AS (SELECT DISTINCT fac.co_fat_atividade_coletiva AS order_by FROM tb_fat_atvdd_coletiva_part fac\n" +
         activity_joins() + "WHERE fac.co_fat_atividade_coletiva > %(last_id)s::BIGINT AND " + window("fac.co_dim_tempo") +
         _dim_unidade_ibge_filter("fac", "co_dim_unidade_saude") + "\n  AND " + activity_keep() +
         "\nORDER BY fac.co_fat_atividade_coletiva LIMIT %(limit)s::BIGINT),\n" + page_info("order_by") + ",\n";
  // Joining back on the activity brings in all its participants, so activity_keep() has to be
  // applied again. `pm` matches by CNS or CPF and keeps the newest fact of each person, so a
  // participant whose documents belong to two people gives two rows. cad_pec serves matched
  // participants and cad_doc unmatched ones, never both. The age range includes both ends: a child
  // turning 6 on 2024-03-10 is out on the 9th and in on the 10th, and an unknown birth date is
  // left out.
  sql += "data_rows AS (SELECT %(quadrimestre)s::TEXT AS quadrimestre, %(report)s::TEXT AS report, "
         "%(report_label)s::TEXT AS report_label, " + month_fields(dt) +
         ", fac.co_fat_atividade_coletiva::BIGINT AS order_by, 'fac:' || fac.co_fat_atividade_coletiva || ':' || "
         "esb.nu_ine || ':' || " + person_key + " AS source_key, " + dt + " AS dt_registro, "
         "pm.co_seq_fat_cidadao_pec::BIGINT AS co_fat_cidadao_pec, pm.no_cidadao::TEXT AS no_cidadao, "
         "COALESCE(pm.nu_cpf_cidadao::TEXT, fac.nu_cpf_participante::TEXT) AS nu_cpf_cidadao, "
         "COALESCE(pm.nu_cns::TEXT, BTRIM(fac.nu_participante_cns::TEXT)) AS nu_cns_cidadao, " + born +
         " AS dt_nascimento, " + years(dt, born) + " AS idade, NULL::TEXT AS ds_sexo, " + esb_columns() +
         ", COALESCE(cad_pec.nu_micro_area, cad_doc.nu_micro_area, '') AS nu_micro_area, esb.tipo_equipe, "
         "prof.no_profissional::TEXT AS no_profissional, cbo.nu_cbo::TEXT AS nu_cbo, '0101020031'::TEXT AS co_proced, 'Acao coletiva de escovacao "
         "dental supervisionada'::TEXT AS ds_proced, 'NUMERADOR'::TEXT AS tipo_registro, 1::NUMERIC AS quantidade, "
         "TRUE AS is_numerador, FALSE AS is_denominador, jsonb_build_object('atividade_coletiva', "
         "fac.co_fat_atividade_coletiva) || " + citizen_code_sql("pm.co_cidadao") + " AS detalhes\n"
         "FROM page_ids p JOIN tb_fat_atvdd_coletiva_part fac ON fac.co_fat_atividade_coletiva = p.order_by\n" +
         activity_joins() +
         "LEFT JOIN LATERAL (SELECT DISTINCT ON (" + person_of("c") + ") c.* FROM tb_fat_cidadao_pec c WHERE (NULLIF(BTRIM(fac.nu_participante_cns::TEXT), "
         "'') IS NOT NULL AND c.nu_cns = BTRIM(fac.nu_participante_cns::TEXT)) OR (NULLIF(fac.nu_cpf_participante, '') IS "
         "NOT NULL AND c.nu_cpf_cidadao = fac.nu_cpf_participante) ORDER BY " + person_of("c") +
         ", c.co_seq_fat_cidadao_pec DESC) pm ON TRUE\n" +
         micro_area_lateral("pm.co_seq_fat_cidadao_pec IS NOT NULL AND ci.co_fat_cidadao_pec = pm.co_seq_fat_cidadao_pec",
                            day_key_sql("DATE_TRUNC('month', " + dt + ")"), day_key_sql(fim), "cad_pec") +
         "\n" +
         micro_area_lateral("pm.co_seq_fat_cidadao_pec IS NULL AND (ci.nu_cns = fac.nu_participante_cns OR "
                            "ci.nu_cpf_cidadao = fac.nu_cpf_participante)",
                            day_key_sql("DATE_TRUNC('month', " + dt + ")"), day_key_sql(fim), "cad_doc") +
         "\nWHERE " + activity_keep() + " AND " + years(dt, born) + " BETWEEN 6 AND 12)";
  return sql + tail();
}

// Selects the ids that page_ids selects in the full query, under the common name order_by. ORDER
// BY 1 refers to that single column; without it LIMIT could take any matching ids, and the highest
// of them would skip others.
std::string page_selection(const std::string& report) {
  if (report == BUCAL_B4)
    return "SELECT DISTINCT fac.co_fat_atividade_coletiva AS order_by FROM tb_fat_atvdd_coletiva_part fac\n" +
           activity_joins() + "WHERE fac.co_fat_atividade_coletiva > %(last_id)s::BIGINT AND " +
           window("fac.co_dim_tempo") + _dim_unidade_ibge_filter("fac", "co_dim_unidade_saude") + "\n  AND " +
           activity_keep() + "\nORDER BY 1 LIMIT %(limit)s::BIGINT";
  if (report == BUCAL_B1 || report == BUCAL_B2) {
    // Kept the same as the choice in attendance_query(): B2 pages must also contain concluded
    // treatments.
    const std::string consulta = report == BUCAL_B1 ? "tpo.nu_identificador = '1'"
                                                    : "(tpo.nu_identificador = '1' OR ao.st_conduta_tratamento_concluid = 1)";
    return "SELECT ao.co_seq_fat_atd_odnt AS order_by FROM tb_fat_atendimento_odonto ao\n" + attendance_joins("ao") +
           "WHERE ao.co_seq_fat_atd_odnt > %(last_id)s::BIGINT AND ao.co_fat_cidadao_pec IS NOT NULL AND " +
           window("ao.co_dim_tempo") + _dim_unidade_ibge_filter("ao", "co_dim_unidade_saude_1") +
           "\n  AND cbo.nu_cbo IN " + dentists() + " AND" + saude_bucal_identificacao_sql() + "\n  AND " + consulta +
           "\nORDER BY 1 LIMIT %(limit)s::BIGINT";
  }
  // Reached by the reports that are neither B1, B2 nor B4; the public function has already refused
  // unknown names.
  const ProcedureRule r = saude_bucal_regra_procedimento(report);
  return "SELECT proc.co_seq_fat_atend_odonto_proced AS order_by FROM tb_fat_atend_odonto_proced proc\n" +
         procedure_joins() + "WHERE proc.co_seq_fat_atend_odonto_proced > %(last_id)s::BIGINT AND " +
         window("proc.co_dim_tempo") + _dim_unidade_ibge_filter("proc", "co_dim_unidade_saude_1") + "\n  AND " + r.onde +
         " AND" + saude_bucal_identificacao_sql() + "\nORDER BY 1 LIMIT %(limit)s::BIGINT";
}

}  // namespace

namespace detail {
// earlier_event() has internal linkage, so other translation units reach the same rule through
// this wrapper.
std::string bucal_evento_anterior(const std::string& ev, const std::string& ref, const std::string& ref_prof_cns,
                                  const std::string& ref_cidadao) {
  return earlier_event(ev, ref, ref_prof_cns, ref_cidadao);
}
std::string bucal_nascimento(const std::string& alias) { return birth(alias); }
}  // namespace detail

// The names must match the %(name)s placeholders in the SQL. start_quad and end_quad are texts
// that the query casts to DATE, both days included. Only ids greater than last_id are read, so
// passing back the returned next id continues with the following page.
ordered_json saude_bucal_params(const std::string& report, const std::string& quad, const std::string& start_quad,
                                const std::string& end_quad, std::int64_t limit, std::int64_t last_id,
                                const std::string& co_ibge) {
  return {{"report", report},
          {"report_label", saude_bucal_config(report)["label"]},
          {"quadrimestre", quad},
          {"startQuad", start_quad},
          {"endQuad", end_quad},
          {"limit", limit},
          {"last_id", last_id},
          {"co_ibge", co_ibge}};
}

// Gives CTEs without WITH and without a trailing comma; head() adds both.
std::string saude_bucal_esb_cte() {
  // esb_principal keeps one row per INE, the one with the highest team id; DISTINCT ON requires
  // the ORDER BY to start with that column. The inner joins in esb_ref_raw mean that a team with
  // no active linked team of type 70 or 76 never reaches esb, and its events drop out of every
  // query that joins it. Linked teams are folded into one JSON array, because with two of them as
  // separate rows each event would be listed twice.
  return "esb_principal AS (\n"
         "  SELECT DISTINCT ON (e.nu_ine) e.co_seq_equipe, e.nu_ine::TEXT AS nu_ine, e.no_equipe::TEXT AS no_equipe,\n"
         "         t.nu_ms::TEXT AS tipo_equipe, de.co_seq_dim_equipe, us.nu_cnes::TEXT AS nu_cnes,\n"
         "         UPPER(us.no_unidade_saude)::TEXT AS no_unidade_saude\n"
         "  FROM tb_equipe e\n"
         "  JOIN tb_tipo_equipe t ON t.co_seq_tipo_equipe = e.tp_equipe\n"
         "  JOIN tb_dim_equipe de ON de.nu_ine = e.nu_ine\n"
         "  LEFT JOIN tb_unidade_saude us ON us.co_seq_unidade_saude = e.co_unidade_saude\n"
         "  WHERE e.st_ativo = 1 AND t.nu_ms::TEXT IN " + in(BUCAL_ESB_TIPOS()) + "\n"
         "  ORDER BY e.nu_ine, e.co_seq_equipe DESC, de.co_seq_dim_equipe DESC\n"
         "),\nesb_ref_raw AS (\n"
         "  SELECT DISTINCT ep.co_seq_equipe, ep.nu_ine, ep.no_equipe, ep.tipo_equipe, ep.co_seq_dim_equipe, ep.nu_cnes,\n"
         "         ep.no_unidade_saude, eqp_ref.co_seq_equipe AS co_equipe_ref, eqp_ref.nu_ine::TEXT AS nu_ine_ref,\n"
         "         eqp_ref.no_equipe::TEXT AS no_equipe_ref, " + tipo_efetivo_sql("eqp_ref.nu_ine", "tp_ref.nu_ms") +
         " AS tipo_ref,\n         dv.co_dim_equipe_vinculada AS co_dim_equipe_ref\n"
         "  FROM esb_principal ep\n"
         "  JOIN tb_dim_vinculacao_equipes dv ON dv.co_dim_equipe_principal = ep.co_seq_dim_equipe\n"
         "  JOIN tb_dim_equipe de_ref ON de_ref.co_seq_dim_equipe = dv.co_dim_equipe_vinculada\n"
         "  JOIN tb_equipe eqp_ref ON eqp_ref.nu_ine = de_ref.nu_ine\n"
         "  JOIN tb_tipo_equipe tp_ref ON tp_ref.co_seq_tipo_equipe = eqp_ref.tp_equipe\n"
         "  WHERE eqp_ref.st_ativo = 1 AND tp_ref.nu_ms::TEXT IN ('70', '76')\n"
         "),\nesb_ref AS (SELECT * FROM esb_ref_raw),\n"
         "esb AS (\n"
         "  SELECT co_seq_equipe, nu_ine, no_equipe, tipo_equipe, co_seq_dim_equipe, nu_cnes, no_unidade_saude,\n"
         "         jsonb_agg(jsonb_build_object('nu_ine', nu_ine_ref, 'no_equipe', no_equipe_ref, 'tipo_equipe', tipo_ref,\n"
         "                   'co_dim_equipe', co_dim_equipe_ref) ORDER BY no_equipe_ref) AS equipes_referencia\n"
         "  FROM esb_ref\n"
         "  GROUP BY co_seq_equipe, nu_ine, no_equipe, tipo_equipe, co_seq_dim_equipe, nu_cnes, no_unidade_saude\n"
         ")";
}

std::string saude_bucal_b4_escovacao_sql() {
  // The percent signs are doubled because the same text carries %(name)s placeholders; the server
  // sees '%|9|%'. The bars bound the code, so '|9|' is not found in '|19|'. Any one of the three
  // conditions is enough, and the aliases atv and esc_proc come from activity_joins().
  return "(COALESCE(atv.ds_filtro_pratica_em_saude, '') LIKE '%%|9|%%' OR COALESCE(atv.ds_filtro_pratica_em_saude, '') "
         "LIKE '%%|04|%%' OR esc_proc.co_proced = '0101020031')";
}

std::string saude_bucal_nominal_query_sql(const std::string& report) {
  // The check has to come first: the last return takes each remaining name for a procedure report.
  if (!is_saude_bucal_report(report)) throw std::invalid_argument("Relatorio de saude bucal desconhecido: " + report);
  if (report == BUCAL_B1 || report == BUCAL_B2) return attendance_query(report == BUCAL_B1);
  if (report == BUCAL_B4) return activity_query();
  return procedure_query(report);
}

// Returns the same two figures as page_info but runs none of the per-row lookups, so a caller can
// learn a page's size and next id without reading its rows. total_rows is limited by %(limit)s,
// and with no ids it is 0 and next_last_id equals the id passed in.
std::string saude_bucal_page_meta_sql(const std::string& report) {
  if (!is_saude_bucal_report(report)) throw std::invalid_argument("Relatorio de saude bucal desconhecido: " + report);
  return head() + "target_ids AS (" + page_selection(report) +
         ")\nSELECT COUNT(*)::INTEGER AS total_rows, COALESCE(MAX(order_by), %(last_id)s::BIGINT)::BIGINT AS "
         "next_last_id FROM target_ids";
}

}  // namespace quorvel::indicators
