/*
 * Builds the SQL that lists oral-health rows, one output row per nominal row or, for B4, one per
 * person, team and month, and keeps the B4 groups of a quadrimestre in a table so lists can read
 * them ready made. Keeping takes a mark of the source rows, replaces the stored groups and then
 * stores the mark, all in the caller's transaction. Reading takes the mark again and gives the
 * groups' table only when both are equal. Both sides share one scope and one list of marked
 * columns, without which the comparison would mean nothing.
 */
#include "indicators/oral_health/b4_groups.hpp"

#include <algorithm>
#include <iterator>

#include "indicators/engine/connection.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/nominal/person_key.hpp"
#include "indicators/oral_health/config.hpp"

namespace quorvel::indicators {

namespace {

// The first usable identity wins, and its prefix keeps equal numbers of different kinds apart. A
// citizen code of '0' fails the pattern, so with a citizen fact of 512 the key is 'pec:512'. A row
// with no usable identity is keyed by its own id and so is not merged with other people's rows.
// The same child gets two keys, and two groups, when one row has the citizen code and another just
// the CNS.
constexpr const char* kB4PersonKey =
    "CASE WHEN COALESCE(detalhes->>'co_cidadao', '') ~ '^[1-9][0-9]*$' THEN 'cid:' || (detalhes->>'co_cidadao') "
    "WHEN COALESCE(co_fat_cidadao_pec, 0) > 0 THEN 'pec:' || co_fat_cidadao_pec "
    "WHEN COALESCE(nu_cns_cidadao, '') ~ '^[0-9]{15}$' THEN 'cns:' || nu_cns_cidadao "
    "WHEN COALESCE(nu_cpf_cidadao, '') ~ '^[0-9]{11}$' THEN 'cpf:' || nu_cpf_cidadao ELSE 'row:' || id END";

}  // namespace

// Table and where go into the text as given, so the table must come already quoted and the
// placeholders in where still need the filter's parameters.
std::string bucal_plain_rows_sql(const std::string& table, const std::string& where, bool b2) {
  // A concluded treatment meets B2's first-consultation practice through
  // its reference first consultation, but only a first consultation counts
  // in the denominator: the count column carries what the indicator counts.
  const std::string den = b2 ? "(is_denominador OR COALESCE((detalhes->>'possui_primeira_12m')::BOOLEAN, FALSE))"
                             : "is_denominador";
  // The constant columns fill the practices these reports do not have, and bucal_b4_rows_sql gives
  // the same columns up to is_denominador in the same order. With b2, a row outside the
  // denominator whose details have possui_primeira_12m true gets count_b 0 but pratica_b_ok true.
  return "SELECT id, quadrimestre, report, report_label, competencia, competencia_label, order_by, co_fat_cidadao_pec, "
         "NULL::BIGINT AS co_cidadao, no_cidadao, nu_cpf_cidadao, nu_cns_cidadao, dt_nascimento, idade, ds_sexo, "
         "nu_cnes, no_unidade_saude, nu_ine, no_equipe, nu_micro_area, tipo_equipe, "
         "CASE WHEN is_numerador THEN quantidade ELSE 0 END AS count_a, CASE WHEN is_denominador"
         " THEN quantidade ELSE 0 END AS count_b, 0 AS count_c, 0 AS count_d, 0 AS count_e, 0 AS count_f, "
         "0 AS count_visitas_distintas, NULL::INTEGER AS visitas_intervalo_dias, is_numerador AS pratica_a_ok, " + den +
         " AS pratica_b_ok, FALSE AS pratica_c_ok, FALSE AS pratica_d_ok, FALSE AS pratica_e_ok, FALSE AS pratica_f_ok, "
         "FALSE AS pratica_a_dispensada, FALSE AS pratica_b_dispensada, FALSE AS pratica_c_dispensada, FALSE AS "
         "pratica_d_dispensada, FALSE AS pratica_e_dispensada, FALSE AS pratica_f_dispensada, FALSE AS faixa_c7_9_14, "
         "FALSE AS faixa_c7_14_69, FALSE AS faixa_c7_25_64, FALSE AS faixa_c7_50_69, CASE WHEN is_numerador THEN "
         "quantidade ELSE 0 END AS pontos, CASE WHEN is_numerador THEN 100 ELSE 0 END AS percentual, detalhes, "
         "dt_registro, no_profissional, nu_cbo, co_proced, ds_proced, tipo_registro, quantidade, is_numerador, "
         "is_denominador FROM " + table + " " + where;
}

// Works from the inside out: the person key is added to each plain row, the window spreads the
// latest values over the group, and the outer query folds each group into one row. The window's
// partition and the GROUP BY must name the same three columns, or MAX would mix values of
// different groups. The plain rows should belong to one quadrimestre and report, because those two
// are taken with MAX and not grouped by.
std::string bucal_b4_rows_sql(const std::string& plain) {
  // The latest row's value of each group (by dt_registro, then id), read
  // from a window over the group in one sort instead of an ordered
  // aggregate per column and group: every row of a group carries it, so
  // MAX gives it back (NULL when the latest row's value is NULL).
  static const char* const kLatest[] = {"nu_cnes", "no_unidade_saude", "no_equipe", "nu_micro_area", "tipo_equipe",
                                        "no_profissional"};
  auto latest = [](const char* c) { return std::string("MAX(__ultimo_") + c + ") AS " + c; };
  std::string windows;
  for (const char* c : kLatest) windows += std::string(", FIRST_VALUE(") + c + ") OVER __ultimo AS __ultimo_" + c;
  // A group counts 0 or 1 however many records it has. Two numerator rows with quantities 1 and 2
  // give count_a 1, registros_agregados 2 and quantidade 3.
  const std::string num = "MAX(CASE WHEN is_numerador THEN 1 ELSE 0 END)",
                    den = "MAX(CASE WHEN is_denominador THEN 1 ELSE 0 END)";
  // The order of these columns matters beyond this query: keep_b4_groups_in inserts them by
  // position. The percentage is 100 only for a group that has both a numerator and a denominator
  // row, which need not be the same row.
  return "SELECT MIN(id) AS id, MAX(quadrimestre) AS quadrimestre, MAX(report) AS report, MAX(report_label) AS "
         "report_label, competencia, MAX(competencia_label) AS competencia_label, MIN(order_by) AS order_by, "
         "MAX(co_fat_cidadao_pec) AS co_fat_cidadao_pec, NULL::BIGINT AS co_cidadao, MAX(no_cidadao) AS no_cidadao, "
         "MAX(nu_cpf_cidadao) AS nu_cpf_cidadao, MAX(nu_cns_cidadao) AS nu_cns_cidadao, MAX(dt_nascimento) AS "
         "dt_nascimento, MAX(idade) AS idade, MAX(ds_sexo) AS ds_sexo, " +
         latest("nu_cnes") + ", " + latest("no_unidade_saude") + ", nu_ine, " + latest("no_equipe") + ", " +
         latest("nu_micro_area") + ", " + latest("tipo_equipe") + ", " + num + " AS count_a, " + den +
         " AS count_b, 0 AS count_c, 0 AS count_d, 0 AS count_e, 0 AS count_f, 0 AS count_visitas_distintas, "
         "NULL::INTEGER AS visitas_intervalo_dias, " + num + " > 0 AS pratica_a_ok, " + den +
         " > 0 AS pratica_b_ok, FALSE AS pratica_c_ok, FALSE AS pratica_d_ok, FALSE AS pratica_e_ok, FALSE AS "
         "pratica_f_ok, FALSE AS pratica_a_dispensada, FALSE AS pratica_b_dispensada, FALSE AS pratica_c_dispensada, "
         "FALSE AS pratica_d_dispensada, FALSE AS pratica_e_dispensada, FALSE AS pratica_f_dispensada, FALSE AS "
         "faixa_c7_9_14, FALSE AS faixa_c7_14_69, FALSE AS faixa_c7_25_64, FALSE AS faixa_c7_50_69, " + num +
         " AS pontos, CASE WHEN " + num + " > 0 AND " + den + " > 0 THEN 100 ELSE 0 END AS percentual, "
         "jsonb_build_object('registros_agregados', COUNT(*), 'quantidade_numerador', " + num +
         ", 'quantidade_denominador', " + den + ") AS detalhes, MIN(dt_registro) AS dt_registro, " +
         latest("no_profissional") + ", NULL::TEXT AS nu_cbo, NULL::TEXT AS co_proced, 'Participacoes em escovacao no "
         "mes e equipe'::TEXT AS ds_proced, 'AGREGADO'::TEXT AS tipo_registro, COALESCE(SUM(quantidade), 0) AS "
         "quantidade, " + num + " > 0 AS is_numerador, " + den + " > 0 AS is_denominador FROM (SELECT k.*" + windows +
         " FROM (SELECT p.*, " + kB4PersonKey + " AS pessoa_key FROM (" + plain +
         ") p) k WINDOW __ultimo AS (PARTITION BY competencia, nu_ine, pessoa_key ORDER BY dt_registro DESC NULLS "
         "LAST, id DESC)) g GROUP BY competencia, nu_ine, pessoa_key";
}

namespace {

// What the grouping reads of each B4 row: a kept group stands for the rows
// as long as none of these changed.
const std::vector<MarkedColumn>& b4_marked_columns() {
  static const std::vector<MarkedColumn> columns = [] {
    std::vector<MarkedColumn> out;
    for (const char* c : {"id", "order_by", "co_fat_cidadao_pec", "idade"}) out.push_back({c, true});
    // A column newly read by bucal_b4_rows_sql must be added here too, or a change in it would
    // leave the mark equal and outdated groups in use. Of the details just the citizen code is
    // listed, because the grouped row builds its own details and uses nothing else from them.
    for (const char* c : {"quadrimestre", "report", "report_label", "competencia", "competencia_label", "no_cidadao",
                          "nu_cpf_cidadao", "nu_cns_cidadao", "dt_nascimento", "ds_sexo", "nu_cnes",
                          "no_unidade_saude", "nu_ine", "no_equipe", "nu_micro_area", "tipo_equipe", "no_profissional",
                          "dt_registro", "quantidade", "is_numerador", "is_denominador", "detalhes->>'co_cidadao'"})
      out.push_back({c, false});
    return out;
  }();
  return columns;
}

// The B4 rows of the quadrimestre: the rows a kept group is grouped from.
SqlFilter b4_scope(const std::string& quad) {
  SqlFilter scope;
  scope.add("quadrimestre = $? AND report = $?", {quad, std::string(BUCAL_B4)});
  return scope;
}

// Takes a bare table name; one already quoted would be quoted twice and name another table.
std::string in_public(const std::string& table) { return "public." + db::quote_ident(table); }

std::string rows_table_of(const std::string& base) {
  return db::client_table_name("orvalis_360_bucal_nominal", db::safe_base_suffix(base));
}
std::string groups_table_of(const std::string& base) {
  return db::client_table_name(BUCAL_B4_GRUPOS_PREFIX, db::safe_base_suffix(base));
}
std::string mark_table_of(const std::string& base) {
  return db::client_table_name(BUCAL_B4_MARCA_PREFIX, db::safe_base_suffix(base));
}

}  // namespace

bool b4_filter_over_whole_groups(const SqlFilter& filter) {
  // As the list writes them: the quadrimestre and report, the user's team
  // scope, the team and the month chosen in the form.
  static const char* const kGroupConditions[] = {"quadrimestre = $? AND report = $?", "nu_ine = ANY($?::TEXT[])",
                                                 "nu_ine = $?", "competencia = $?"};
  // Conditions are compared as exact text, so one written in another way gives false and costs a
  // new grouping, not a wrong list. A unit condition must stay out: for a child seen in two units
  // in a month, filtering first groups that unit's rows, while filtering the kept groups would
  // find the child under the latest unit alone.
  return std::all_of(filter.conditions().begin(), filter.conditions().end(), [](const std::string& c) {
    return std::find(std::begin(kGroupConditions), std::end(kGroupConditions), c) != std::end(kGroupConditions);
  });
}

void keep_b4_groups_in(db::Cursor& cur, const std::string& rows_table, const std::string& groups_table,
                       const std::string& mark_table, const std::string& quad) {
  const SqlFilter scope = b4_scope(quad);
  // The mark before the groups: a row changed in between leaves the rows
  // with a mark other than the one kept, so the lists group them again.
  const std::string mark = rows_mark(cur, rows_table, scope, b4_marked_columns());
  // Cleared first, so groups whose rows are gone do not stay behind and a repeated load does not
  // add the same groups twice.
  cur.execute("DELETE FROM " + in_public(groups_table) + " WHERE quadrimestre = $1 AND report = $2",
              {quad, std::string(BUCAL_B4)});
  // The insert has no column list: the kept table's columns must match the statement's in number
  // and order. The scope is the one the mark was taken over, so both cover the same rows.
  cur.execute(numbered("INSERT INTO " + in_public(groups_table) + " " +
                       bucal_b4_rows_sql(bucal_plain_rows_sql(in_public(rows_table), scope.where_sql(), false))),
              scope.params());
  cur.execute("INSERT INTO " + in_public(mark_table) +
                  " (quadrimestre, report, marca) VALUES ($1, $2, $3) ON CONFLICT (quadrimestre, report) DO UPDATE "
                  "SET marca = EXCLUDED.marca, atualizado_em = NOW()",
              {quad, std::string(BUCAL_B4), mark});
}

void keep_b4_groups(db::Cursor& cur, const std::string& base, const std::string& quad) {
  // Without the mark table nothing is kept, and standing_b4_groups, which makes the same test,
  // sends the lists back to grouping the rows.
  if (!table_exists(cur, mark_table_of(base))) return;
  keep_b4_groups_in(cur, rows_table_of(base), groups_table_of(base), mark_table_of(base), quad);
}

std::optional<std::string> standing_b4_groups(db::Cursor& cur, const std::string& base, const std::string& quad) {
  if (!table_exists(cur, mark_table_of(base))) return std::nullopt;
  cur.execute("SELECT marca FROM " + in_public(mark_table_of(base)) + " WHERE quadrimestre = $1 AND report = $2",
              {quad, std::string(BUCAL_B4)});
  const auto row = cur.fetchone();
  if (!row) return std::nullopt;
  // The mark is worked out afresh from the current rows on each call, so a writer of nominal rows
  // does not have to announce its changes.
  if (rows_mark(cur, rows_table_of(base), b4_scope(quad), b4_marked_columns()) != row->value("marca", std::string()))
    return std::nullopt;
  return in_public(groups_table_of(base));
}

}  // namespace quorvel::indicators
