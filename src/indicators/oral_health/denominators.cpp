#include "indicators/oral_health/denominators.hpp"

#include <set>

#include "common/text.hpp"
#include "indicators/c1_c3/team_types.hpp"
#include "indicators/engine/calendar.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/oral_health/config.hpp"
#include "indicators/oral_health/micro_area.hpp"
#include "indicators/oral_health/nominal_rows.hpp"
#include "indicators/oral_health/queries.hpp"
#include "indicators/oral_health/rules.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

std::string in(const std::vector<std::string>& l) { return "(" + _sql_in(l) + ")"; }
const char* kCns15 = "'^[0-9]{15}$'";
const char* kCpf11 = "'^[0-9]{11}$'";

std::string competencias_cte() {
  return "competencias AS (SELECT TO_CHAR(m, 'YYYY-MM') AS competencia, TO_CHAR(m, 'MM/YYYY') AS competencia_label, "
         "EXTRACT(MONTH FROM m)::INTEGER AS mes, EXTRACT(YEAR FROM m)::INTEGER AS ano, m::DATE AS competencia_inicio, "
         "(m + INTERVAL '1 month - 1 day')::DATE AS competencia_fim, TO_CHAR(m, 'YYYYMMDD')::BIGINT AS inicio_raw, "
         "TO_CHAR(m + INTERVAL '1 month - 1 day', 'YYYYMMDD')::BIGINT AS fim_raw "
         "FROM generate_series(%(startQuad)s::DATE, %(endQuad)s::DATE, INTERVAL '1 month') AS m)";
}

std::string citizens_cte() {
  return "cidadao AS (SELECT co_seq_cidadao, no_sexo FROM tb_cidadao WHERE st_ativo = 1 AND st_ativo_para_exibicao = 1),\n"
         "fat_cidadao AS (SELECT f.co_cidadao, f.co_seq_fat_cidadao_pec, f.nu_cns::TEXT AS nu_cns, "
         "f.nu_cpf_cidadao::TEXT AS nu_cpf_cidadao, f.co_dim_tempo_nascimento, f.no_cidadao::TEXT AS no_cidadao, "
         "c.no_sexo::TEXT AS ds_sexo FROM tb_fat_cidadao_pec f JOIN cidadao c ON c.co_seq_cidadao = f.co_cidadao)";
}

// The latest valid registration of each citizen in each month. Ordered by
// registration day and then registration id (unique), so the attendance
// counts that would break a tie never decide and are not read.
std::string registrations_cte(bool own_documents_only) {
  const std::string cpf = own_documents_only ? "ci.nu_cpf_cidadao::TEXT" : "COALESCE(ci.nu_cpf_cidadao::TEXT, fc.nu_cpf_cidadao)";
  const std::string cns = own_documents_only ? "BTRIM(ci.nu_cns::TEXT)" : "COALESCE(NULLIF(BTRIM(ci.nu_cns::TEXT), ''), fc.nu_cns)";
  return "cad_individual_latest AS (SELECT * FROM (SELECT comp.competencia, fc.co_cidadao, " + cpf +
         " AS nu_cpf_cidadao, " + cns + " AS nu_cns_cidadao, COALESCE(ci.dt_nascimento, " +
         detail::bucal_nascimento("fc") + ") AS dt_nascimento, fc.no_cidadao, fc.ds_sexo, "
         "ci.co_dim_tipo_saida_cadastro, ci.co_seq_fat_cad_individual, ci.co_fat_cidadao_pec, "
         "COALESCE(ci.nu_micro_area::TEXT, '') AS nu_micro_area, ci.co_dim_equipe, "
         "ROW_NUMBER() OVER (PARTITION BY comp.competencia, fc.co_cidadao ORDER BY ci.co_dim_tempo DESC, "
         "ci.co_seq_fat_cad_individual DESC) AS rn\n"
         "  FROM competencias comp\n"
         "  JOIN tb_fat_cad_individual ci ON ci.co_dim_tempo <= comp.fim_raw AND ci.co_dim_tempo_validade >= comp.inicio_raw\n"
         "  JOIN fat_cidadao fc ON fc.co_seq_fat_cidadao_pec = ci.co_fat_cidadao_pec\n"
         "  JOIN tb_dim_equipe cad_de ON cad_de.co_seq_dim_equipe = ci.co_dim_equipe\n"
         "  WHERE ci.st_ficha_inativa = 0 AND ci.co_dim_tipo_saida_cadastro = 3\n"
         "    AND UPPER(BTRIM(COALESCE(ci.nu_micro_area::TEXT, ''))) <> 'FA'\n"
         "    AND EXISTS (SELECT 1 FROM tb_equipe cad_eq JOIN tb_tipo_equipe cad_tp ON cad_tp.co_seq_tipo_equipe = "
         "cad_eq.tp_equipe WHERE cad_eq.nu_ine = cad_de.nu_ine AND cad_eq.st_ativo = 1 AND cad_tp.nu_ms::TEXT IN ('70', '76'))\n"
         "    AND (COALESCE(ci.nu_cns::TEXT, '') ~ " + kCns15 + " OR COALESCE(ci.nu_cpf_cidadao::TEXT, '') ~ " + kCpf11 + ")" +
         _dim_unidade_ibge_filter("ci", "co_dim_unidade_saude") + "\n) ranked WHERE rn = 1)";
}

// Active family teams with their dimension key, effective type and unit.
std::string linked_team_cte(const std::string& name) {
  return name + " AS (SELECT DISTINCT ON (de_v.co_seq_dim_equipe) de_v.co_seq_dim_equipe AS co_dim_equipe, "
         "e.nu_ine::TEXT AS nu_ine, e.no_equipe::TEXT AS no_equipe, " + tipo_efetivo_sql("e.nu_ine", "t.nu_ms") +
         " AS tipo_equipe, us.nu_cnes::TEXT AS nu_cnes, UPPER(us.no_unidade_saude)::TEXT AS no_unidade_saude "
         "FROM tb_equipe e JOIN tb_tipo_equipe t ON t.co_seq_tipo_equipe = e.tp_equipe "
         "JOIN tb_dim_equipe de_v ON de_v.nu_ine = e.nu_ine LEFT JOIN tb_unidade_saude us ON us.co_seq_unidade_saude = "
         "e.co_unidade_saude WHERE e.st_ativo = 1 AND t.nu_ms::TEXT IN ('70', '76') "
         "ORDER BY de_v.co_seq_dim_equipe, e.co_seq_equipe DESC)";
}

std::string age_at(const std::string& at, const std::string& born) {
  return "EXTRACT(YEAR FROM AGE(" + at + ", " + born + "))::INTEGER";
}

std::string denominators_sql(bool b4) {
  return "WITH " + competencias_cte() + ",\n" + saude_bucal_esb_cte() + ",\n" + citizens_cte() + ",\n" +
         registrations_cte(true) + ",\n" +
         "ref_denominadores AS (SELECT comp.competencia, comp.competencia_label, comp.mes, comp.ano, "
         "comp.competencia_inicio, comp.competencia_fim, r.nu_cnes, r.no_unidade_saude, r.nu_ine, r.no_equipe, "
         "r.tipo_equipe, r.co_dim_equipe_ref, r.nu_ine_ref, r.no_equipe_ref, r.tipo_ref, COUNT(DISTINCT cv.co_cidadao) "
         "AS pessoas_ref\n  FROM competencias comp CROSS JOIN esb_ref r\n"
         "  LEFT JOIN cad_individual_latest cv ON cv.competencia = comp.competencia AND cv.co_dim_equipe = "
         "r.co_dim_equipe_ref" +
         (b4 ? " AND " + age_at("comp.competencia_fim", "cv.dt_nascimento") + " BETWEEN 6 AND 12" : std::string()) +
         "\n  GROUP BY comp.competencia, comp.competencia_label, comp.mes, comp.ano, comp.competencia_inicio, "
         "comp.competencia_fim, r.nu_cnes, r.no_unidade_saude, r.nu_ine, r.no_equipe, r.tipo_equipe, "
         "r.co_dim_equipe_ref, r.nu_ine_ref, r.no_equipe_ref, r.tipo_ref)\n"
         "SELECT competencia, competencia_label, mes, ano, competencia_inicio, competencia_fim, nu_cnes, "
         "no_unidade_saude, nu_ine, no_equipe, tipo_equipe, ROUND(COALESCE(SUM(pessoas_ref), 0)::NUMERIC, 2) AS "
         "denominador, COALESCE(SUM(pessoas_ref), 0)::NUMERIC AS total_pessoas_vinculadas, "
         "jsonb_agg(jsonb_build_object('nu_ine', nu_ine_ref, 'no_equipe', no_equipe_ref, 'tipo_equipe', tipo_ref, "
         "'pessoas_vinculadas', pessoas_ref, 'pessoas_consideradas', pessoas_ref) ORDER BY no_equipe_ref) FILTER "
         "(WHERE co_dim_equipe_ref IS NOT NULL) AS equipes_referencia\n"
         "FROM ref_denominadores GROUP BY competencia, competencia_label, mes, ano, competencia_inicio, "
         "competencia_fim, nu_cnes, no_unidade_saude, nu_ine, no_equipe, tipo_equipe ORDER BY ano, mes, nu_ine";
}

std::string row_head() {
  return "%(quadrimestre)s::TEXT AS quadrimestre, %(report)s::TEXT AS report, %(report_label)s::TEXT AS report_label, ";
}

std::string b1_population_sql() {
  return "WITH " + competencias_cte() + ",\n" + saude_bucal_esb_cte() + ",\n" + citizens_cte() + ",\n" +
         registrations_cte(false) + ",\n" + linked_team_cte("equipe_vinculada") + ",\n" +
         "esb_por_referencia AS (SELECT co_dim_equipe_ref, jsonb_agg(jsonb_build_object('nu_ine', nu_ine, 'no_equipe', "
         "no_equipe, 'tipo_equipe', tipo_equipe, 'nu_cnes', nu_cnes, 'no_unidade_saude', no_unidade_saude) ORDER BY "
         "no_equipe) AS esb_referencias FROM esb_ref GROUP BY co_dim_equipe_ref),\n"
         "dentistas_esb AS (SELECT DISTINCT esb.nu_ine, p.nu_cns::TEXT AS nu_cns, p.no_profissional_filtro::TEXT AS "
         "no_profissional FROM tb_lotacao l JOIN tb_prof p ON p.co_seq_prof = l.co_prof JOIN tb_cbo cb ON cb.co_cbo = "
         "l.co_cbo JOIN tb_equipe e ON e.co_seq_equipe = l.co_equipe JOIN esb ON esb.nu_ine = e.nu_ine "
         "WHERE l.dt_desativacao_lotacao IS NULL AND COALESCE(p.nu_cns::TEXT, '') ~ " + kCns15 +
         " AND cb.co_cbo_2002 IN " + in(BUCAL_DENTIST_CBOS()) + "),\n"
         "eventos_bloqueio AS (SELECT fcp.co_seq_fat_cidadao_pec, fcp.co_cidadao, ao.co_seq_fat_atd_odnt, " +
         date_of_key_sql("ao.co_dim_tempo") + " AS dt_evento, prof.nu_cns::TEXT AS nu_cns, prof.no_profissional::TEXT AS "
         "no_profissional, CASE WHEN tpo.nu_identificador = '1' THEN 'Primeira consulta odontologica programatica' WHEN "
         "ao.st_conduta_tratamento_concluid = 1 THEN 'Tratamento concluido' ELSE 'Evento odontologico' END AS tipo\n"
         "  FROM tb_fat_atendimento_odonto ao JOIN tb_fat_cidadao_pec fcp ON fcp.co_seq_fat_cidadao_pec = "
         "ao.co_fat_cidadao_pec JOIN tb_dim_profissional prof ON prof.co_seq_dim_profissional = ao.co_dim_profissional_1 "
         "JOIN tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = ao.co_dim_cbo_1 LEFT JOIN tb_dim_tipo_consulta_odonto tpo ON "
         "tpo.co_seq_dim_tipo_cnsulta_odonto = ao.co_dim_tipo_consulta\n"
         "  WHERE ao.co_fat_cidadao_pec IS NOT NULL AND ao.co_dim_tempo BETWEEN " +
         day_key_sql("(%(startQuad)s::DATE - INTERVAL '12 months')") + " AND " + day_key_sql("%(endQuad)s::DATE") +
         " AND cbo.nu_cbo IN " + in(BUCAL_DENTIST_CBOS()) + " AND" + saude_bucal_identificacao_sql() +
         "\n    AND (tpo.nu_identificador = '1' OR ao.st_conduta_tratamento_concluid = 1)),\n"
         "bloqueios_por_competencia AS (SELECT DISTINCT ON (comp.competencia, ev.co_cidadao, ev.nu_cns) "
         "comp.competencia, ev.co_cidadao, ev.nu_cns, ev.dt_evento, ev.tipo, ev.no_profissional FROM competencias comp "
         "JOIN eventos_bloqueio ev ON ev.dt_evento > (LEAST(comp.competencia_fim, CURRENT_DATE) - INTERVAL '12 "
         "months')::DATE AND ev.dt_evento <= LEAST(comp.competencia_fim, CURRENT_DATE) ORDER BY comp.competencia, "
         "ev.co_cidadao, ev.nu_cns, ev.dt_evento DESC, ev.co_seq_fat_atd_odnt DESC)\n"
         "SELECT " + row_head() +
         "comp.competencia, comp.competencia_label, comp.mes, comp.ano, comp.competencia_fim, 0::BIGINT AS order_by, "
         "'pop:' || comp.competencia || ':' || cv.co_fat_cidadao_pec || ':' || r.nu_ine || ':' || d.nu_cns AS source_key, "
         "comp.competencia_fim AS dt_registro, cv.co_fat_cidadao_pec::BIGINT AS co_fat_cidadao_pec, cv.no_cidadao, "
         "cv.nu_cpf_cidadao, cv.nu_cns_cidadao, cv.dt_nascimento, " + age_at("comp.competencia_fim", "cv.dt_nascimento") +
         " AS idade, cv.ds_sexo, COALESCE(r.nu_cnes, ev.nu_cnes) AS nu_cnes, COALESCE(r.no_unidade_saude, "
         "ev.no_unidade_saude) AS no_unidade_saude, r.nu_ine, r.no_equipe, cv.nu_micro_area, r.tipo_equipe, "
         "d.no_profissional, NULL::TEXT AS nu_cbo, NULL::TEXT AS co_proced, 'Pessoa cadastrada valida com vinculo de "
         "equipe'::TEXT AS ds_proced, 'POPULACAO_CADASTRADA'::TEXT AS tipo_registro, 1::NUMERIC AS quantidade, FALSE AS "
         "is_numerador, FALSE AS is_denominador, jsonb_build_object('tipo', 'populacao_cadastrada_b1', "
         "'passivel_primeira_consulta', b.co_cidadao IS NULL, 'data_avaliacao', LEAST(comp.competencia_fim, CURRENT_DATE), "
         "'dt_evento_bloqueio_12m', b.dt_evento, 'tipo_evento_bloqueio_12m', b.tipo, "
         "'no_profissional_evento_bloqueio_12m', b.no_profissional, 'escopo_bloqueio_12m', 'mesmo_cirurgiao_dentista', "
         "'nu_cns_profissional', d.nu_cns, 'nu_ine_vinculada', ev.nu_ine, 'no_equipe_vinculada', ev.no_equipe, "
         "'tipo_equipe_vinculada', ev.tipo_equipe, 'nu_cnes_vinculada', ev.nu_cnes, 'no_unidade_saude_vinculada', "
         "ev.no_unidade_saude, 'esb_referencias', COALESCE(epr.esb_referencias, '[]'::JSONB)) || " +
         citizen_code_sql("cv.co_cidadao") + " AS detalhes\n"
         "FROM competencias comp\n"
         "JOIN cad_individual_latest cv ON cv.competencia = comp.competencia\n"
         "JOIN equipe_vinculada ev ON ev.co_dim_equipe = cv.co_dim_equipe\n"
         "JOIN esb_ref r ON r.co_dim_equipe_ref = cv.co_dim_equipe\n"
         "JOIN dentistas_esb d ON d.nu_ine = r.nu_ine\n"
         "LEFT JOIN esb_por_referencia epr ON epr.co_dim_equipe_ref = cv.co_dim_equipe\n"
         "LEFT JOIN bloqueios_por_competencia b ON b.competencia = comp.competencia AND b.co_cidadao = cv.co_cidadao AND "
         "b.nu_cns = d.nu_cns\n"
         "ORDER BY comp.ano, comp.mes, ev.no_equipe, cv.no_cidadao, d.no_profissional";
}

std::string b4_denominator_sql() {
  return "WITH " + competencias_cte() + ",\n" + saude_bucal_esb_cte() + ",\n" + citizens_cte() + ",\n" +
         registrations_cte(false) + ",\n" + linked_team_cte("equipe_vinculada") + "\n" +
         "SELECT DISTINCT " + row_head() +
         "comp.competencia, comp.competencia_label, comp.mes, comp.ano, comp.competencia_fim, 0::BIGINT AS order_by, "
         "'den:' || comp.competencia || ':' || r.nu_ine || ':' || cv.co_fat_cidadao_pec AS source_key, "
         "comp.competencia_fim AS dt_registro, cv.co_fat_cidadao_pec::BIGINT AS co_fat_cidadao_pec, cv.no_cidadao, "
         "cv.nu_cpf_cidadao, cv.nu_cns_cidadao, cv.dt_nascimento, " + age_at("comp.competencia_fim", "cv.dt_nascimento") +
         " AS idade, cv.ds_sexo, r.nu_cnes, r.no_unidade_saude, r.nu_ine, r.no_equipe, cv.nu_micro_area, r.tipo_equipe, "
         "NULL::TEXT AS no_profissional, NULL::TEXT AS nu_cbo, NULL::TEXT AS co_proced, 'Crianca vinculada a eSF/eAP de "
         "referencia'::TEXT AS ds_proced, 'DENOMINADOR'::TEXT AS tipo_registro, 1::NUMERIC AS quantidade, FALSE AS "
         "is_numerador, TRUE AS is_denominador, jsonb_build_object('tipo', 'denominador_vinculo', 'nu_ine_referencia', "
         "r.nu_ine_ref, 'no_equipe_referencia', r.no_equipe_ref, 'tipo_equipe_referencia', r.tipo_ref) || " +
         citizen_code_sql("cv.co_cidadao") + " AS detalhes, "
         "comp.ano AS ord_ano, comp.mes AS ord_mes\n"
         "FROM competencias comp\n"
         "JOIN cad_individual_latest cv ON cv.competencia = comp.competencia\n"
         "JOIN esb_ref r ON r.co_dim_equipe_ref = cv.co_dim_equipe\n"
         "WHERE " + age_at("comp.competencia_fim", "cv.dt_nascimento") + " BETWEEN 6 AND 12\n"
         "ORDER BY ord_ano, ord_mes, no_equipe, no_cidadao, source_key";
}

std::string b2_open_sql() {
  const std::string dt = date_of_key_sql("ao.co_dim_tempo");
  return "WITH " + saude_bucal_esb_cte() + "," + saude_bucal_uom_cte() + ",\n"
         "corte AS (SELECT LEAST(%(endQuad)s::DATE, CURRENT_DATE) AS dt),\n"
         "primeiras AS (SELECT DISTINCT ON (CASE WHEN COALESCE(fcp.co_cidadao, 0) > 0 THEN 'cid:' || fcp.co_cidadao ELSE "
         "'pec:' || fcp.co_seq_fat_cidadao_pec END, prof.nu_cns) ao.co_seq_fat_atd_odnt, " + dt +
         " AS dt_primeira, ao.co_fat_cidadao_pec, fcp.co_cidadao AS co_cidadao_pec, fcp.no_cidadao::TEXT AS no_cidadao, fcp.nu_cpf_cidadao::TEXT AS "
         "nu_cpf_cidadao, fcp.nu_cns::TEXT AS nu_cns_cidadao, " + detail::bucal_nascimento("fcp") +
         " AS dt_nascimento, esb.nu_cnes, esb.no_unidade_saude, esb.nu_ine, esb.no_equipe, esb.tipo_equipe, "
         "prof.no_profissional::TEXT AS no_profissional, prof.nu_cns::TEXT AS nu_cns_profissional, cbo.nu_cbo::TEXT AS "
         "nu_cbo\n"
         "  FROM tb_fat_atendimento_odonto ao CROSS JOIN corte\n"
         "  JOIN tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = ao.co_dim_cbo_1\n"
         "  JOIN tb_dim_equipe de ON de.co_seq_dim_equipe = ao.co_dim_equipe_1\n"
         "  JOIN tb_dim_profissional prof ON prof.co_seq_dim_profissional = ao.co_dim_profissional_1\n"
         "  JOIN tb_fat_cidadao_pec fcp ON fcp.co_seq_fat_cidadao_pec = ao.co_fat_cidadao_pec\n"
         "  JOIN tb_dim_tipo_consulta_odonto tpo ON tpo.co_seq_dim_tipo_cnsulta_odonto = ao.co_dim_tipo_consulta\n"
         "  LEFT JOIN uom_atribuicao ua ON ua.co_dim_unidade = ao.co_dim_unidade_saude_1 AND ua.co_dim_profissional = "
         "ao.co_dim_profissional_1\n"
         "  JOIN esb ON esb.nu_ine = " + uom_ine_efetivo() + "\n"
         "  WHERE tpo.nu_identificador = '1' AND cbo.nu_cbo IN " + in(BUCAL_DENTIST_CBOS()) + " AND" +
         saude_bucal_identificacao_sql() + "\n    AND ao.co_dim_tempo BETWEEN " +
         day_key_sql("(corte.dt - INTERVAL '12 months')") + " AND " + day_key_sql("corte.dt") +
         _dim_unidade_ibge_filter("ao", "co_dim_unidade_saude_1") + "\n    AND NOT " +
         detail::bucal_evento_anterior("ant", "ao", "prof.nu_cns", "fcp") +
         "\n    AND NOT EXISTS (SELECT 1 FROM tb_fat_atendimento_odonto conc JOIN tb_dim_profissional conc_prof ON "
         "conc_prof.co_seq_dim_profissional = conc.co_dim_profissional_1 JOIN tb_dim_cbo conc_cbo ON "
         "conc_cbo.co_seq_dim_cbo = conc.co_dim_cbo_1 WHERE " + saude_bucal_mesmo_cadastro_sql("conc", "ao") +
         " AND conc_prof.nu_cns = prof.nu_cns AND conc_cbo.nu_cbo IN " + in(BUCAL_DENTIST_CBOS()) +
         " AND conc.st_conduta_tratamento_concluid = 1 AND (conc.co_dim_tempo > ao.co_dim_tempo OR (conc.co_dim_tempo = "
         "ao.co_dim_tempo AND conc.co_seq_fat_atd_odnt >= ao.co_seq_fat_atd_odnt)) AND conc.co_dim_tempo <= " +
         day_key_sql("corte.dt") + ")\n"
         "  ORDER BY CASE WHEN COALESCE(fcp.co_cidadao, 0) > 0 THEN 'cid:' || fcp.co_cidadao ELSE 'pec:' || "
         "fcp.co_seq_fat_cidadao_pec END, prof.nu_cns, ao.co_dim_tempo DESC, ao.co_seq_fat_atd_odnt DESC)\n"
         "SELECT " + row_head() +
         "TO_CHAR(corte.dt, 'YYYY-MM') AS competencia, TO_CHAR(corte.dt, 'MM/YYYY') AS competencia_label, "
         "EXTRACT(MONTH FROM corte.dt)::INTEGER AS mes, EXTRACT(YEAR FROM corte.dt)::INTEGER AS ano, corte.dt AS "
         "competencia_fim, 0::BIGINT AS order_by, 'aptb2:' || p.co_seq_fat_atd_odnt AS source_key, p.dt_primeira AS "
         "dt_registro, p.co_fat_cidadao_pec::BIGINT AS co_fat_cidadao_pec, p.no_cidadao, p.nu_cpf_cidadao, "
         "p.nu_cns_cidadao, p.dt_nascimento, " + age_at("corte.dt", "p.dt_nascimento") +
         " AS idade, NULL::TEXT AS ds_sexo, p.nu_cnes, p.no_unidade_saude, p.nu_ine, p.no_equipe, NULL::TEXT AS "
         "nu_micro_area, p.tipo_equipe, p.no_profissional, p.nu_cbo, '0301010153'::TEXT AS co_proced, 'Primeira consulta "
         "odontologica programatica'::TEXT AS ds_proced, 'PASSIVEL_CONCLUSAO'::TEXT AS tipo_registro, 1::NUMERIC AS "
         "quantidade, FALSE AS is_numerador, FALSE AS is_denominador, jsonb_build_object('passivel_tratamento_concluido', "
         "TRUE, 'dt_primeira_consulta_12m', p.dt_primeira, 'dt_limite_conclusao', (p.dt_primeira + INTERVAL '12 "
         "months')::DATE, 'nu_cns_profissional', p.nu_cns_profissional) || " + citizen_code_sql("p.co_cidadao_pec") +
         " AS detalhes\n"
         "FROM primeiras p CROSS JOIN corte ORDER BY p.no_equipe, p.no_profissional, p.no_cidadao, source_key";
}

ordered_json statement_params(const std::string& quad, const std::string& report, const std::string& start,
                              const std::string& end, const std::string& co_ibge) {
  ordered_json p = {{"quadrimestre", quad}, {"report", report}, {"report_label", saude_bucal_config(report)["label"]},
                    {"startQuad", start.empty() ? end : start}, {"endQuad", end}, {"co_ibge", co_ibge}};
  add_tipos_efetivos_params(p, parametros_tipos_efetivos());
  return p;
}

// Rows as the insert expects them (no ordering helper columns).
db::Rows nominal_only(db::Rows rows) {
  for (auto& r : rows) {
    r.erase("ord_ano");
    r.erase("ord_mes");
  }
  return rows;
}

db::Rows months_only(db::Rows rows, const OptionalMonths& months) {
  if (!months) return rows;
  std::set<std::string> wanted(months->begin(), months->end());
  db::Rows out;
  for (auto& r : rows)
    if (r.contains("competencia") && r["competencia"].is_string() && wanted.count(r["competencia"].get<std::string>()))
      out.push_back(std::move(r));
  return out;
}

void delete_family(db::Cursor& cur, const std::string& table, const std::string& quad, const char* report,
                   const char* prefix, const OptionalMonths& months) {
  std::string sql = "DELETE FROM " + table + " WHERE quadrimestre = $1 AND report = $2 AND source_key LIKE $3";
  db::Params params{quad, report, std::string(prefix) + "%"};
  if (months) {
    sql += " AND competencia = ANY($4::TEXT[])";
    params.emplace_back(pg_text_array(*months));
  }
  cur.execute(sql, params);
}

constexpr std::size_t WRITE_BATCH = 2000;

std::int64_t write_rows(db::Cursor& cur, const std::string& table, const db::Rows& rows) {
  return upsert_saude_bucal_nominal_rows(cur, table, rows, WRITE_BATCH);
}

// Runs a bound statement through a server-side cursor on the PEC
// connection and hands its rows over in batches.
void stream_rows(db::Connection& pec, const char* name, const BoundSql& q, const RowBatch& on_batch,
                 std::size_t batch) {
  pec::CursorNomeado cursor(pec, name);
  cursor.itersize = batch;
  cursor.execute(q.sql, q.params);
  for (;;) {
    db::Rows rows = cursor.fetchmany(batch);
    if (rows.empty()) break;
    on_batch(std::move(rows));
  }
  cursor.close();
}

BoundSql b2_statement(const std::string& quad, const std::string& end, const std::string& co_ibge) {
  ordered_json p = {{"quadrimestre", quad},
                    {"report", BUCAL_B2},
                    {"report_label", saude_bucal_config(BUCAL_B2)["label"]},
                    {"endQuad", end},
                    {"co_ibge", co_ibge}};
  add_tipos_efetivos_params(p, parametros_tipos_efetivos());
  return bind_named(b2_open_sql(), p);
}

}  // namespace

std::string bucal_aggregate_table(const std::string& base) {
  return db::client_table("orvalis_360_bucal", db::safe_base_suffix(base));
}
std::string bucal_nominal_table(const std::string& base) {
  return db::client_table("orvalis_360_bucal_nominal", db::safe_base_suffix(base));
}

std::string vinculo_key(const std::string& competencia, const std::string& nu_ine) { return competencia + "|" + nu_ine; }

std::string saude_bucal_vinculo_atendimentos_cte() {
  return "atendimentos_vinculo_base AS (\n"
         "  SELECT ai.co_fat_cidadao_pec, ai.co_dim_equipe_1 AS co_dim_equipe, ai.co_dim_tempo FROM "
         "tb_fat_atendimento_individual ai WHERE ai.co_dim_tempo BETWEEN " +
         day_key_sql("(%(startQuad)s::DATE - INTERVAL '12 months')") + " AND " + day_key_sql("%(endQuad)s::DATE") +
         "\n  UNION ALL\n  SELECT ao.co_fat_cidadao_pec, ao.co_dim_equipe_1, ao.co_dim_tempo FROM tb_fat_atendimento_odonto "
         "ao WHERE ao.co_dim_tempo BETWEEN " + day_key_sql("(%(startQuad)s::DATE - INTERVAL '12 months')") + " AND " +
         day_key_sql("%(endQuad)s::DATE") +
         "\n),\natendimentos_vinculo_12m AS (\n"
         "  SELECT comp.competencia, b.co_fat_cidadao_pec, b.co_dim_equipe, COUNT(*) AS total_atendimentos, "
         "MAX(b.co_dim_tempo) AS ultimo_atendimento FROM competencias comp JOIN atendimentos_vinculo_base b ON "
         "b.co_dim_tempo BETWEEN " + day_key_sql("(comp.competencia_fim - INTERVAL '12 months')") +
         " AND comp.fim_raw WHERE b.co_fat_cidadao_pec IS NOT NULL AND b.co_dim_equipe IS NOT NULL "
         "GROUP BY comp.competencia, b.co_fat_cidadao_pec, b.co_dim_equipe\n)";
}

ordered_json fetch_saude_bucal_vinculo_denominadores(pec::Cursor& cur, const std::string& report,
                                                      const std::string& start, const std::string& end,
                                                      const std::string& co_ibge) {
  ordered_json out = ordered_json::object();
  if (report != BUCAL_B1 && report != BUCAL_B4) return out;
  BoundSql q = bind_named(denominators_sql(report == BUCAL_B4), statement_params("", report, start, end, co_ibge));
  cur.execute(q.sql, q.params);
  for (auto& row : cur.fetchall()) {
    if (row["equipes_referencia"].is_null()) row["equipes_referencia"] = ordered_json::array();
    const std::string key = vinculo_key(common::to_text(row["competencia"]), common::to_text(row["nu_ine"]));
    out[key] = std::move(row);
  }
  return out;
}

void stream_saude_bucal_b1_populacao_nominal_rows(db::Connection& pec, const std::string& quad, const std::string& start,
                                                  const std::string& end, const std::string& co_ibge,
                                                  const RowBatch& on_batch, std::size_t batch) {
  stream_rows(pec, "bucal_populacao_b1",
              bind_named(b1_population_sql(), statement_params(quad, BUCAL_B1, start, end, co_ibge)), on_batch, batch);
}

db::Rows fetch_saude_bucal_b1_populacao_nominal_rows(db::Connection& pec, const std::string& quad,
                                                     const std::string& start, const std::string& end,
                                                     const std::string& co_ibge) {
  db::Rows all;
  stream_saude_bucal_b1_populacao_nominal_rows(pec, quad, start, end, co_ibge, [&](db::Rows&& rows) {
    for (auto& r : rows) all.push_back(std::move(r));
  });
  return all;
}

db::Rows fetch_saude_bucal_b2_passiveis_nominal_rows(pec::Cursor& cur, const std::string& quad, const std::string& end,
                                                     const std::string& co_ibge) {
  BoundSql q = b2_statement(quad, end, co_ibge);
  cur.execute(q.sql, q.params);
  return cur.fetchall();
}

db::Rows fetch_saude_bucal_b4_denominador_nominal_rows(pec::Cursor& cur, const std::string& quad,
                                                       const std::string& start, const std::string& end,
                                                       const std::string& co_ibge) {
  BoundSql q = bind_named(b4_denominator_sql(), statement_params(quad, BUCAL_B4, start, end, co_ibge));
  cur.execute(q.sql, q.params);
  return nominal_only(cur.fetchall());
}

std::string population_group_key(const ordered_json& row) {
  std::string key;
  for (const char* c : {"competencia", "competencia_label", "mes", "ano", "nu_ine"}) {
    auto it = row.find(c);
    const std::string text = it == row.end() || it->is_null() ? std::string() : common::to_text(*it);
    key += (it == row.end() || it->is_null() ? "n" : std::to_string(text.size())) + ":" + text;
  }
  return key;
}

void PopulationGroups::add(const db::Row& row) {
  auto value = [&](const char* c) { return row.value(c, ordered_json()); };
  const std::string key = population_group_key(row);
  auto found = groups.find(key);
  if (found == groups.end()) {
    groups.emplace(key, PopulationGroup{value("competencia"), value("competencia_label"), value("mes"), value("ano"),
                                        value("nu_ine"), value("competencia_fim"), value("dt_registro"),
                                        value("nu_cnes"), value("no_unidade_saude"), value("no_equipe"),
                                        value("tipo_equipe")});
    return;
  }
  PopulationGroup& g = found->second;
  const ordered_json fim = value("competencia_fim");
  if (!fim.is_null() && (g.competencia_fim.is_null() || common::to_text(fim) > common::to_text(g.competencia_fim)))
    g.competencia_fim = fim;
  // Newest registration day first, days unknown last, the later row on a tie.
  const ordered_json day = value("dt_registro");
  const bool later = day.is_null() ? g.dt_registro.is_null()
                                   : g.dt_registro.is_null() || common::to_text(day) >= common::to_text(g.dt_registro);
  if (!later) return;
  g.dt_registro = day;
  g.nu_cnes = value("nu_cnes");
  g.no_unidade_saude = value("no_unidade_saude");
  g.no_equipe = value("no_equipe");
  g.tipo_equipe = value("tipo_equipe");
}

std::int64_t refresh_saude_bucal_b1_populacao_nominal(db::Cursor& cur_local, pec::Conexao* pec, const std::string& base,
                                                      const std::string& quad, const std::string& start,
                                                      const std::string& end, const OptionalMonths& months,
                                                      const std::string& co_ibge, PopulationGroups* groups) {
  if (!pec) return 0;
  const std::string table = bucal_nominal_table(base);
  delete_family(cur_local, table, quad, BUCAL_B1, "pop:", months);
  if (groups) {
    groups->groups.clear();
    groups->exact = true;
  }
  std::int64_t written = 0;
  stream_saude_bucal_b1_populacao_nominal_rows(pec->db(), quad, start, end, co_ibge, [&](db::Rows&& batch) {
    db::Rows rows = months_only(std::move(batch), months);
    if (rows.empty()) return;
    if (!groups) {
      written += write_rows(cur_local, table, rows);
      return;
    }
    bool copied = false;
    written += upsert_saude_bucal_nominal_rows(cur_local, table, rows, WRITE_BATCH,
                                               [&](const db::Row& r) { groups->add(r); }, &copied);
    groups->exact = groups->exact && copied;
  });
  return written;
}

std::int64_t refresh_saude_bucal_b2_passiveis_nominal(db::Cursor& cur_local, pec::Conexao* pec, const std::string& base,
                                                      const std::string& quad, const std::string& end,
                                                      const OptionalMonths& months, const std::string& co_ibge) {
  if (!pec) return 0;
  const std::string table = bucal_nominal_table(base);
  delete_family(cur_local, table, quad, BUCAL_B2, "aptb2:", std::nullopt);
  pec::Cursor cur = pec->cursor();
  std::int64_t written = 0;
  stream_rows(pec->db(), "bucal_passiveis_b2", b2_statement(quad, end, co_ibge), [&](db::Rows&& batch) {
    db::Rows rows = months_only(std::move(batch), months);
    if (rows.empty()) return;
    rows = hydrate_saude_bucal_micro_area_rows(cur, std::move(rows));
    written += write_rows(cur_local, table, rows);
  }, WRITE_BATCH);
  return written;
}

std::int64_t refresh_saude_bucal_b4_denominador_nominal(db::Cursor& cur_local, pec::Conexao* pec,
                                                        const std::string& base, const std::string& quad,
                                                        const std::string& start, const std::string& end,
                                                        const OptionalMonths& months, const std::string& co_ibge) {
  if (!pec) return 0;
  const std::string table = bucal_nominal_table(base);
  delete_family(cur_local, table, quad, BUCAL_B4, "den:", months);
  std::int64_t written = 0;
  stream_rows(pec->db(), "bucal_denominador_b4",
              bind_named(b4_denominator_sql(), statement_params(quad, BUCAL_B4, start, end, co_ibge)),
              [&](db::Rows&& batch) {
                db::Rows rows = months_only(nominal_only(std::move(batch)), months);
                if (rows.empty()) return;
                written += write_rows(cur_local, table, rows);
              },
              WRITE_BATCH);
  return written;
}

}  // namespace quorvel::indicators
