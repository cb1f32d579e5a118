/*
 * Builds the SQL text that loads one page of eMulti nominal rows for M1 or M2, and reads the
 * progress from the rows that come back. The query lists the teams, picks up to `limit` order keys
 * after `last_id`, then reads the records behind those keys with one CTE per source table. An
 * order key is a source's offset plus the record's id, so one number resumes the load across
 * several tables. Key selection and row reading repeat the same conditions, mostly through shared
 * helpers, and have to change together.
 */
#include "indicators/emulti/queries.hpp"

#include <set>

#include "common/text.hpp"
#include "indicators/emulti/catalogue.hpp"
#include "indicators/emulti/periods.hpp"
#include "indicators/engine/participation.hpp"
#include "indicators/oral_health/nominal_rows.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

namespace {

std::string n(std::int64_t v) { return std::to_string(v); }
std::string in(const CodeList& l) { return "(" + _sql_in(l) + ")"; }
std::string emulti() { return in(EMULTI_CBOS()); }

// The record's day key inside the load window.
std::string window(const std::string& col) {
  // The bounds are turned into numbers, not the column into a date: 2024-01-01 becomes 20240101,
  // and such numbers sort like the days. BETWEEN includes both ends, so a record of the endQuad
  // day still counts.
  return col + " BETWEEN TO_CHAR(%(start4)s::DATE, 'YYYYMMDD')::BIGINT AND TO_CHAR(%(endQuad)s::DATE, "
               "'YYYYMMDD')::BIGINT";
}

std::string date_of(const std::string& col) { return "to_date(" + col + "::TEXT, 'YYYYMMDD')"; }

// COALESCE turns a missing number into an empty text, which fails the pattern. The test then
// yields false instead of null, so it can be combined with OR or used in a CASE branch.
std::string valid_cns(const std::string& e) { return "COALESCE((" + e + ")::TEXT, '') ~ '^[0-9]{15}$'"; }
std::string valid_cpf(const std::string& e) { return "COALESCE((" + e + ")::TEXT, '') ~ '^[0-9]{11}$'"; }
// A missing birth key becomes '0' and fails the test. birth_date and age put the test in a CASE
// before to_date, so a key without eight digits gives null instead of being parsed.
std::string birth8(const std::string& a) { return "COALESCE(" + a + ".co_dim_tempo_nascimento, 0)::TEXT ~ '^[0-9]{8}$'"; }
std::string birth_date(const std::string& a) {
  return "CASE WHEN " + birth8(a) + " THEN to_date(" + a + ".co_dim_tempo_nascimento::TEXT, 'YYYYMMDD') END";
}
std::string age(const std::string& a, const std::string& at) {
  return "CASE WHEN " + birth8(a) + " THEN EXTRACT(YEAR FROM AGE(" + at + ", to_date(" + a +
         ".co_dim_tempo_nascimento::TEXT, 'YYYYMMDD')))::INTEGER END";
}
std::string prof_ok(const std::string& a) { return emulti_profissional_identificado_sql(a); }
std::string cid_ok(const std::string& a) { return emulti_cidadao_identificado_sql(a); }
std::string filled(const std::string& e) { return "COALESCE(" + e + ", '') <> ''"; }

// Joins of a two-slot record (individual or dental attendance) `a` of `table`.
std::string two_slot_joins(const std::string& a, bool prof_inner = false) {
  const std::string pj = prof_inner ? "JOIN" : "LEFT JOIN";
  // The first slot's occupation and team are inner joined, so a record lacking either is dropped,
  // while the second slot may be empty. emulti_equipes is left joined on both sides because one
  // eMulti slot is enough; a null em1.nu_ine or em2.nu_ine then tells that the slot's team is not
  // in that CTE. side1, side2, slot and the keep conditions rely on the aliases set here.
  return "\nJOIN tb_dim_cbo cbo1 ON cbo1.co_seq_dim_cbo = " + a + ".co_dim_cbo_1" +
         "\nLEFT JOIN tb_dim_cbo cbo2 ON cbo2.co_seq_dim_cbo = " + a + ".co_dim_cbo_2" +
         "\nJOIN tb_dim_equipe de1 ON de1.co_seq_dim_equipe = " + a + ".co_dim_equipe_1" +
         "\nLEFT JOIN tb_dim_equipe de2 ON de2.co_seq_dim_equipe = " + a + ".co_dim_equipe_2" + "\n" + pj +
         " tb_dim_profissional prof1 ON prof1.co_seq_dim_profissional = " + a + ".co_dim_profissional_1" + "\n" + pj +
         " tb_dim_profissional prof2 ON prof2.co_seq_dim_profissional = " + a + ".co_dim_profissional_2" +
         "\nLEFT JOIN emulti_equipes em1 ON em1.nu_ine = de1.nu_ine" +
         "\nLEFT JOIN emulti_equipes em2 ON em2.nu_ine = de2.nu_ine" +
         "\nLEFT JOIN tb_fat_cidadao_pec fcp ON fcp.co_seq_fat_cidadao_pec = " + a + ".co_fat_cidadao_pec";
}

std::string side1() { return "(em1.nu_ine IS NOT NULL AND COALESCE(cbo1.nu_cbo IN " + emulti() + ", FALSE))"; }
std::string side2() { return "(em2.nu_ine IS NOT NULL AND COALESCE(cbo2.nu_cbo IN " + emulti() + ", FALSE))"; }
std::string slot(const std::string& col1, const std::string& col2) {
  // The first slot wins when both qualify. The ELSE branch does not test the second slot, so this
  // belongs in queries whose keep condition already demands side1 or side2, as ai_keep and oi_keep
  // do.
  return "CASE WHEN " + side1() + " THEN " + col1 + " ELSE " + col2 + " END";
}

// The individual attendance counts for an eMulti professional.
std::string ai_keep() {
  // Team, occupation and identified professional must hold in the same slot: an eMulti slot with
  // an unidentified professional is not rescued by an identified one in a non-eMulti slot.
  return "((" + side1() + " AND " + prof_ok("prof1") + ") OR (" + side2() + " AND " + prof_ok("prof2") + ")) AND " +
         cid_ok("fcp");
}

// Two professionals with different CNS in both slots.
std::string two_professionals(const std::string& a) {
  return a + ".co_dim_cbo_2 IS NOT NULL AND " + filled("prof1.nu_cns") + " AND " + filled("prof2.nu_cns") +
         " AND prof1.nu_cns <> prof2.nu_cns";
}

std::string ai_shared() {
  // Used twice for an M2 row, for its record type and for is_numerador, so the two agree. The
  // outer COALESCE is needed because the value is selected, not just filtered on: a second
  // occupation without a cbo2 row would otherwise give a null flag.
  return "COALESCE(" + two_professionals("ai") + " AND cbo1.nu_cbo IN " + in(EMULTI_VALID_SHARED_CBOS()) +
         " AND cbo2.nu_cbo IN " + in(EMULTI_VALID_SHARED_CBOS()) + ", FALSE)";
}

std::string prof_key_of(const std::string& row, std::initializer_list<const char*> fields) {
  // The row is read through to_jsonb, so a field name the table does not have gives null instead
  // of an SQL error, and the first name with a non-empty value wins. The result is text, which
  // callers test for digits before casting to BIGINT. An empty list would leave COALESCE without
  // arguments, so at least one field is required.
  std::string out = "COALESCE(";
  bool first = true;
  for (const char* f : fields) {
    out += (first ? "" : ", ") + std::string("NULLIF(to_jsonb(") + row + ")->>'" + f + "', '')";
    first = false;
  }
  return out + ")";
}

// No qualifying shared individual attendance comes from the same form.
std::string cc_not_duplicate() {
  // Appended to a WHERE clause whose row is aliased cc. It drops a shared-care answer when its
  // origin form already yields an individual attendance by two different professionals, both in
  // shared occupations and at least one of them eMulti, so that the form does not count through
  // both sources. The slots are inner joined because both have to exist. An answer without an
  // origin form matches nothing and stays.
  return "\n  AND NOT EXISTS (SELECT 1 FROM tb_fat_atendimento_individual ai_dup"
         "\n    JOIN tb_dim_profissional prof_dup1 ON prof_dup1.co_seq_dim_profissional = ai_dup.co_dim_profissional_1"
         "\n    JOIN tb_dim_profissional prof_dup2 ON prof_dup2.co_seq_dim_profissional = ai_dup.co_dim_profissional_2"
         "\n    JOIN tb_dim_cbo cbo_dup1 ON cbo_dup1.co_seq_dim_cbo = ai_dup.co_dim_cbo_1"
         "\n    JOIN tb_dim_cbo cbo_dup2 ON cbo_dup2.co_seq_dim_cbo = ai_dup.co_dim_cbo_2"
         "\n    JOIN tb_dim_equipe de_dup1 ON de_dup1.co_seq_dim_equipe = ai_dup.co_dim_equipe_1"
         "\n    JOIN tb_dim_equipe de_dup2 ON de_dup2.co_seq_dim_equipe = ai_dup.co_dim_equipe_2"
         "\n    LEFT JOIN emulti_equipes em_dup1 ON em_dup1.nu_ine = de_dup1.nu_ine"
         "\n    LEFT JOIN emulti_equipes em_dup2 ON em_dup2.nu_ine = de_dup2.nu_ine"
         "\n    LEFT JOIN tb_fat_cidadao_pec fcp_dup ON fcp_dup.co_seq_fat_cidadao_pec = ai_dup.co_fat_cidadao_pec"
         "\n    WHERE ai_dup.nu_uuid_ficha = cc.nu_uuid_ficha_origem AND " +
         window("ai_dup.co_dim_tempo") +
         _dim_unidade_ibge_filter_any({{"ai_dup", "co_dim_unidade_saude_1"}, {"ai_dup", "co_dim_unidade_saude_2"}}) +
         "\n    AND (" + valid_cns("fcp_dup.nu_cns") + " OR " + valid_cpf("fcp_dup.nu_cpf_cidadao") + ")" +
         "\n    AND " + filled("prof_dup1.nu_cns") + " AND " + filled("prof_dup2.nu_cns") +
         " AND prof_dup1.nu_cns <> prof_dup2.nu_cns" +
         "\n    AND ((em_dup1.nu_ine IS NOT NULL AND cbo_dup1.nu_cbo IN " + emulti() +
         ") OR (em_dup2.nu_ine IS NOT NULL AND cbo_dup2.nu_cbo IN " + emulti() + "))" +
         "\n    AND cbo_dup1.nu_cbo IN " + in(EMULTI_VALID_SHARED_CBOS()) + " AND cbo_dup2.nu_cbo IN " +
         in(EMULTI_VALID_SHARED_CBOS()) + ")";
}

std::string oi_keep() {
  // A dental attendance enters M2 only when it is shared, while an individual one enters either
  // way and is flagged by ai_shared. No COALESCE is needed because the text is only used in WHERE,
  // where null rejects the row.
  return two_professionals("ao") + " AND (" + valid_cns("fcp.nu_cns") + " OR " + valid_cpf("fcp.nu_cpf_cidadao") +
         ") AND (" + side1() + " OR " + side2() + ") AND cbo1.nu_cbo IN " + in(EMULTI_VALID_SHARED_ODONTO_CBOS()) +
         " AND cbo2.nu_cbo IN " + in(EMULTI_VALID_SHARED_ODONTO_CBOS());
}

std::string common_head(const std::string& date) {
  return "%(quadrimestre)s::TEXT AS quadrimestre, %(report)s::TEXT AS report, %(report_label)s::TEXT AS report_label, " +
         emulti_month_comp_fields(date);
}

// The columns of a two-slot record up to its occupation: competence,
// order key, source key, date, citizen and the credited side.
std::string two_slot_columns(const std::string& date, std::int64_t offset, const std::string& key,
                             const std::string& prefix) {
  // The sources are joined by UNION ALL over SELECT *, which matches columns by position, so order
  // and types here must agree with the hand-written lists of the collective and shared-care
  // sources. Columns left blank are typed nulls for the same reason. The literal '72' is the type
  // emulti_equipes filters on, and a kept row is credited to a team of that CTE. Prefix 'm1-ai:'
  // and id 5 give source_key 'm1-ai:5', whatever the offset.
  return common_head(date) + ",\n  (" + n(offset) + " + " + key + ")::BIGINT AS order_by, '" + prefix + "' || " + key +
         " AS source_key, " + date +
         " AS dt_registro,\n  fcp.co_seq_fat_cidadao_pec AS co_fat_cidadao_pec, fcp.no_cidadao::TEXT AS no_cidadao, "
         "fcp.nu_cpf_cidadao::TEXT AS nu_cpf_cidadao, fcp.nu_cns::TEXT AS nu_cns_cidadao,\n  " +
         birth_date("fcp") + " AS dt_nascimento, " + age("fcp", date) + " AS idade, NULL::TEXT AS ds_sexo,\n  " +
         slot("em1.nu_cnes", "em2.nu_cnes") + " AS nu_cnes, " + slot("em1.no_unidade_saude", "em2.no_unidade_saude") +
         " AS no_unidade_saude, " + slot("em1.nu_ine", "em2.nu_ine") + " AS nu_ine, " +
         slot("em1.no_equipe", "em2.no_equipe") + " AS no_equipe,\n  NULL::TEXT AS nu_micro_area, '72'::TEXT AS "
         "tipo_equipe, " +
         slot("prof1.no_profissional", "prof2.no_profissional") + "::TEXT AS no_profissional, " +
         slot("cbo1.nu_cbo", "cbo2.nu_cbo") + "::TEXT AS nu_cbo";
}

// Page keys inside one source's range.
std::string page_join(const std::string& key, std::int64_t offset, std::int64_t next) {
  // Turns a page key back into a record id. With offset 1000 and next 2000, key 1005 reads id 5,
  // while key 2005 belongs to the next source; without the bounds it would read id 1005 of the
  // wrong table. This holds only while the offsets ascend in source order and a table's ids stay
  // below the gap between two offsets.
  return key + " = p.order_by - " + n(offset) + " AND p.order_by > " + n(offset) + " AND p.order_by < " + n(next);
}

std::string ai_ids(std::int64_t offset, std::int64_t guard) {
  // Once last_id reaches the next source's range (guard), nothing is returned. Below that, last_id
  // minus the offset is the id to resume after, and GREATEST lifts a negative result to 0, so a
  // load starting with last_id 0 begins at the smallest id. Ordering by the id also orders the
  // keys, because the offset is constant.
  return "SELECT (" + n(offset) + " + ai.co_seq_fat_atd_ind)::BIGINT AS order_by FROM tb_fat_atendimento_individual ai" +
         two_slot_joins("ai") + "\nWHERE %(last_id)s::BIGINT < " + n(guard) +
         " AND ai.co_seq_fat_atd_ind > GREATEST(%(last_id)s::BIGINT - " + n(offset) + ", 0) AND " +
         window("ai.co_dim_tempo") +
         _dim_unidade_ibge_filter_any({{"ai", "co_dim_unidade_saude_1"}, {"ai", "co_dim_unidade_saude_2"}}) +
         "\n  AND " + ai_keep() + "\nORDER BY ai.co_seq_fat_atd_ind LIMIT %(limit)s::BIGINT";
}

std::string m2_collective_from() {
  // The join to em also demands an eMulti occupation on the activity itself, so em stays null for
  // a responsible outside the list even if the team is eMulti. That null switches on em_secondary,
  // the participants' team, so em must be joined before it.
  return "FROM tb_fat_atividade_coletiva atv"
         "\nJOIN tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = atv.co_dim_cbo"
         "\nJOIN tb_dim_tipo_atividade tipo ON tipo.co_seq_dim_tipo_atividade = atv.co_dim_tipo_atividade"
         "\nLEFT JOIN tb_dim_equipe de ON de.co_seq_dim_equipe = atv.co_dim_equipe"
         "\nLEFT JOIN emulti_equipes em ON em.nu_ine = de.nu_ine AND cbo.nu_cbo IN " +
         emulti() + emulti_m2_equipe_secundaria_sql();
}

std::string m2_collective_keep() {
  // The team may come from the responsible or from a participant, but the activity's own
  // occupation must be in EMULTI_VALID_COLLECTIVE_CBOS in both cases.
  return "(em.nu_ine IS NOT NULL OR em_secondary.nu_ine IS NOT NULL) AND cbo.nu_cbo IN " +
         in(EMULTI_VALID_COLLECTIVE_CBOS()) + " AND " + emulti_m2_atividade_elegivel_sql();
}

std::string cc_from() {
  return "\nJOIN tb_dim_equipe de ON de.co_seq_dim_equipe = cc.co_dim_equipe_evolucao"
         "\nJOIN emulti_equipes em ON em.nu_ine = de.nu_ine"
         "\nJOIN tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = cc.co_dim_cbo_evolucao"
         "\nJOIN tb_dim_profissional prof_cc ON prof_cc.co_seq_dim_profissional = cc.co_dim_profissional_evolucao"
         "\nJOIN tb_fat_cidadao_pec fcp_cc ON fcp_cc.co_seq_fat_cidadao_pec = cc.co_fat_cidadao_pec";
}

std::string cc_keep() {
  // The last two pieces bring their own leading AND, so they have to follow an existing condition.
  // They read cc and de, the aliases of the caller's FROM and of cc_from.
  return "cbo.nu_cbo IN " + emulti() + " AND " + prof_ok("prof_cc") + " AND " + cid_ok("fcp_cc") +
         emulti_m2_resposta_unica_sql("cc", "de") + cc_not_duplicate();
}

// The M1 participant's citizen (one row, by CNS before CPF).
std::string m1_participant_joins() {
  return participacao_cidadao_joins("fac.nu_participante_cns", "fac.nu_cpf_participante", "pc", cid_ok("c"));
}
std::string pc(const std::string& col) { return participacao_cidadao_col("pc", col); }

std::string m1_participant_keep() {
  return "cbo.nu_cbo IN " + emulti() + " AND tipo.nu_identificador IN ('4', '5', '6', '7') AND " +
         prof_ok("prof_part") + " AND (" + valid_cns("fac.nu_participante_cns") + " OR " +
         valid_cpf("fac.nu_cpf_participante") + ")";
}

std::string participant_id() {
  // Ends in the row's ctid so that the text is never null; joining a null with || would make the
  // whole source_key null.
  return "COALESCE(NULLIF(fac.nu_participante_cns::TEXT, ''), NULLIF(fac.nu_cpf_participante::TEXT, ''), "
         "fac.ctid::TEXT)";
}

}  // namespace

std::string emulti_equipes_cte() {
  // DISTINCT ON with this order keeps one row per INE, the active team with the highest
  // co_seq_equipe. That uniqueness matters: other queries join on nu_ine, and a second row would
  // double their records. A team without a dimension row or unit stays, with nulls in those
  // columns. The text has no leading WITH because the caller puts further CTEs after it.
  return "emulti_base AS (\n"
         "  SELECT DISTINCT ON (eqp.nu_ine) eqp.co_seq_equipe, eqp.nu_ine, eqp.no_equipe, tp.nu_ms AS tipo_equipe,\n"
         "    dim.co_seq_dim_equipe, und.nu_cnes, UPPER(und.no_unidade_saude) AS no_unidade_saude\n"
         "  FROM tb_equipe eqp\n"
         "  JOIN tb_tipo_equipe tp ON tp.co_seq_tipo_equipe = eqp.tp_equipe\n"
         "  LEFT JOIN tb_dim_equipe dim ON dim.nu_ine = eqp.nu_ine\n"
         "  LEFT JOIN tb_unidade_saude und ON und.co_seq_unidade_saude = eqp.co_unidade_saude\n"
         "  WHERE eqp.st_ativo = 1 AND tp.nu_ms = '72' AND eqp.nu_ine IS NOT NULL\n"
         "  ORDER BY eqp.nu_ine, eqp.co_seq_equipe DESC\n"
         "),\n"
         "emulti_equipes AS (\n"
         "  SELECT co_seq_equipe, nu_ine, no_equipe, tipo_equipe, co_seq_dim_equipe, nu_cnes, no_unidade_saude,\n"
         "    '[]'::JSONB AS equipes_referencia FROM emulti_base\n"
         ")";
}

std::string emulti_m2_atividade_elegivel_sql() {
  // Type codes 4 to 7 qualify alone, 1 to 3 only with topic 5. Four possible names of the topic
  // column are tried in two spellings, eight tests in all, and to_jsonb makes an absent column
  // read as null. The bars keep '|5|' from matching '|15|', but also '|05|', hence the second
  // spelling. The percent signs are doubled because the text also holds %(name)s parameters, where
  // a single sign would start one.
  std::string topics;
  for (const char* field : {"ds_filtro_tema_reuniao", "ds_filtro_temas_reuniao", "ds_filtro_tema_para_reuniao",
                            "ds_filtro_temas_para_reuniao"}) {
    for (const char* code : {"5", "05"}) {
      if (!topics.empty()) topics += " OR ";
      topics += "COALESCE(to_jsonb(atv)->>'" + std::string(field) + "', '') LIKE '%%|" + code + "|%%'";
    }
  }
  return "(tipo.nu_identificador IN ('4', '5', '6', '7') OR (tipo.nu_identificador IN ('1', '2', '3') AND (" + topics +
         ")))";
}

// A participant's team is the one its participation row names as the
// participant's (co_dim_equipe_participante) or else the team of the
// participant's active allocation; the row's co_dim_equipe is not the
// participant's and is never read.
std::string emulti_m2_equipe_secundaria_sql() {
  // One test decides for the whole set of columns. A COALESCE per column could mix the INE of one
  // team with the unit of the other when em_dim has an empty field.
  const std::string team = "CASE WHEN em_dim.nu_ine IS NOT NULL THEN em_dim.{c} ELSE em_lot.{c} END";
  auto col = [&](const std::string& c) {
    std::string t = team;
    // Fills the marker in both branches of the CASE. The loop ends because the inserted column
    // names do not contain the marker themselves.
    for (std::size_t p; (p = t.find("{c}")) != std::string::npos;) t.replace(p, 3, c);
    return t + " AS " + c;
  };
  // Yields a team only for activities whose own professional gave none (em.nu_ine IS NULL). HAVING
  // accepts a single team: two participants of the same team pass, while participants of two teams
  // yield no row and leave em_secondary null. With one INE left, MIN just picks that team's
  // values. The occupation is the smallest code outside EMULTI_CBOS_NOVOS, or the smallest of all
  // if there is none. The embedding query must supply atv and em before this join.
  return "\nLEFT JOIN LATERAL (\n"
         "  SELECT MIN(s.nu_ine) AS nu_ine, MIN(s.nu_cnes) AS nu_cnes, MIN(s.no_unidade_saude) AS no_unidade_saude,\n"
         "    MIN(s.no_equipe) AS no_equipe, MIN(s.tipo_equipe) AS tipo_equipe,\n"
         "    COALESCE(MIN(s.nu_cbo) FILTER (WHERE s.nu_cbo NOT IN " +
         in(EMULTI_CBOS_NOVOS()) + "), MIN(s.nu_cbo)) AS nu_cbo\n" +
         "  FROM (\n    SELECT " + col("nu_ine") + ", " + col("nu_cnes") + ", " + col("no_unidade_saude") + ", " +
         col("no_equipe") + ", " + col("tipo_equipe") +
         ", cbo_sec.nu_cbo\n"
         "    FROM tb_fat_atvdd_coletiva_propart pp\n"
         "    JOIN tb_dim_cbo cbo_sec ON cbo_sec.co_seq_dim_cbo = pp.co_dim_cbo_participante\n"
         "    CROSS JOIN LATERAL (SELECT " +
         prof_key_of("pp", {"co_dim_profissional_participante", "co_dim_profssinal_participante", "co_dim_profissional",
                            "co_dim_profissional_1"}) +
         " AS prof_key, " + prof_key_of("pp", {"co_dim_equipe_participante"}) +
         " AS equipe_key) pk\n"
         "    JOIN tb_dim_profissional prof_sec ON pk.prof_key ~ '^[0-9]+$' AND prof_sec.co_seq_dim_profissional = "
         "pk.prof_key::BIGINT\n"
         "    LEFT JOIN tb_dim_equipe de_sec ON pk.equipe_key ~ '^[0-9]+$' AND de_sec.co_seq_dim_equipe = "
         "pk.equipe_key::BIGINT\n"
         "    LEFT JOIN emulti_equipes em_dim ON em_dim.co_seq_dim_equipe = de_sec.co_seq_dim_equipe\n"
         "    LEFT JOIN tb_prof p_sec ON p_sec.nu_cns = prof_sec.nu_cns\n"
         "    LEFT JOIN tb_lotacao l_sec ON l_sec.co_prof = p_sec.co_seq_prof AND l_sec.dt_desativacao_lotacao IS NULL\n"
         "    LEFT JOIN emulti_equipes em_lot ON em_lot.co_seq_equipe = l_sec.co_equipe\n"
         "    WHERE pp.co_fat_atividade_coletiva = atv.co_seq_fat_atividade_coletiva AND em.nu_ine IS NULL\n"
         "      AND cbo_sec.nu_cbo IN " +
         emulti() + " AND " + filled("prof_sec.nu_cns") +
         "\n  ) s\n"
         "  WHERE s.nu_ine IS NOT NULL\n"
         "  HAVING COUNT(DISTINCT s.nu_ine) = 1\n"
         ") em_secondary ON TRUE";
}

std::string emulti_m2_resposta_unica_sql(const std::string& a, const std::string& e) {
  // Keeps the first eligible answer a team gives to one shared-care record. If answers 10, 12 and
  // 15 share uuid and INE, 12 and 15 are dropped because 10 exists; should 10 lack an identified
  // professional or citizen, it does not block and 12 is kept. The earlier answer is not limited
  // to the load window or the page, so one from before the window still blocks a later one.
  return "\n  AND " + a + ".st_executante = 1 AND COALESCE(" + a +
         ".nu_uuid_cuidado_compartilhado::TEXT, '') <> ''"
         "\n  AND NOT EXISTS (SELECT 1 FROM tb_fat_cuidado_compartilhado anterior"
         "\n    JOIN tb_dim_equipe de_ant ON de_ant.co_seq_dim_equipe = anterior.co_dim_equipe_evolucao"
         "\n    JOIN tb_dim_cbo cbo_ant ON cbo_ant.co_seq_dim_cbo = anterior.co_dim_cbo_evolucao"
         "\n    JOIN tb_dim_profissional prof_ant ON prof_ant.co_seq_dim_profissional = "
         "anterior.co_dim_profissional_evolucao"
         "\n    JOIN tb_fat_cidadao_pec fcp_ant ON fcp_ant.co_seq_fat_cidadao_pec = anterior.co_fat_cidadao_pec"
         "\n    WHERE anterior.nu_uuid_cuidado_compartilhado = " +
         a + ".nu_uuid_cuidado_compartilhado AND de_ant.nu_ine = " + e +
         ".nu_ine AND anterior.st_executante = 1"
         "\n      AND cbo_ant.nu_cbo IN " +
         emulti() + " AND " + prof_ok("prof_ant") + " AND " + cid_ok("fcp_ant") +
         "\n      AND anterior.co_seq_fat_cuidado_compartilhd < " + a + ".co_seq_fat_cuidado_compartilhd)";
}

std::string emulti_m2_marcacao_duplicatas_sql() {
  // Adds two 0/1 flags and removes nothing. A flag is 1 on all rows of a partition as soon as one
  // of them is of the shared type, since OVER has no ORDER BY. PARTITION BY puts null keys
  // together, so a flag speaks of one person or group only where the key is filled. The embedding
  // query has to define nominal_base with the key columns named here.
  return "SELECT n.*,\n"
         "  MAX(CASE WHEN n.tipo_registro = 'ATENDIMENTO_INDIVIDUAL_COMPARTILHADO' THEN 1 ELSE 0 END) OVER (\n"
         "    PARTITION BY n.competencia, n.nu_ine, n.dt_registro, n.pessoa_key, n.profissional_principal_key) AS "
         "tem_individual_compartilhado,\n"
         "  MAX(CASE WHEN n.tipo_registro = 'ATIVIDADE_COLETIVA_COMPARTILHADA' THEN 1 ELSE 0 END) OVER (\n"
         "    PARTITION BY n.competencia, n.nu_ine, n.dt_registro, n.grupo_key, n.profissional_principal_key) AS "
         "tem_coletiva_compartilhada\n"
         "FROM nominal_base n";
}

std::string emulti_page_ids_cte(const std::string& report) {
  if (report == EMULTI_M1) {
    // Individual attendances come first because their offset is lower, and ai_count leaves the
    // collective part empty once they fill the page: with a limit of 500 and 480 attendances, up
    // to 20 activities complete it. DISTINCT is needed because the table holds participants while
    // the key names the activity. The limit thus counts activities, and a page may return more
    // rows than the limit without splitting an activity. The EXISTS pair leaves out activities
    // where no participant matches an identified citizen.
    return "ai_ids AS (\n" + ai_ids(EMULTI_M1_AI_OFFSET, EMULTI_M1_AC_OFFSET) +
           "\n),\nai_count AS (SELECT COUNT(*) AS total FROM ai_ids),\nac_ids AS (\n"
           "SELECT DISTINCT (" +
           n(EMULTI_M1_AC_OFFSET) +
           " + fac.co_fat_atividade_coletiva)::BIGINT AS order_by FROM tb_fat_atvdd_coletiva_part fac"
           "\nJOIN tb_fat_atividade_coletiva atv ON atv.co_seq_fat_atividade_coletiva = fac.co_fat_atividade_coletiva"
           "\nJOIN tb_dim_equipe de ON de.co_seq_dim_equipe = fac.co_dim_equipe"
           "\nJOIN emulti_equipes em ON em.nu_ine = de.nu_ine"
           "\nJOIN tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = fac.co_dim_cbo"
           "\nJOIN tb_dim_profissional prof_part ON prof_part.co_seq_dim_profissional = fac.co_dim_profissional"
           "\nJOIN tb_dim_tipo_atividade tipo ON tipo.co_seq_dim_tipo_atividade = atv.co_dim_tipo_atividade"
           "\nCROSS JOIN ai_count"
           "\nWHERE ai_count.total < %(limit)s::BIGINT AND fac.co_fat_atividade_coletiva > GREATEST(%(last_id)s::BIGINT - " +
           n(EMULTI_M1_AC_OFFSET) + ", 0) AND " + window("fac.co_dim_tempo") +
           _dim_unidade_ibge_filter("fac", "co_dim_unidade_saude") + "\n  AND " + m1_participant_keep() +
           "\n  AND (EXISTS (SELECT 1 FROM tb_fat_cidadao_pec fcp_ident WHERE fcp_ident.nu_cns = "
           "fac.nu_participante_cns::TEXT AND " +
           cid_ok("fcp_ident") +
           ") OR EXISTS (SELECT 1 FROM tb_fat_cidadao_pec fcp_ident WHERE fcp_ident.nu_cpf_cidadao = "
           "fac.nu_cpf_participante::TEXT AND " +
           cid_ok("fcp_ident") +
           "))"
           "\nORDER BY order_by LIMIT %(limit)s::BIGINT\n),\n"
           "page_ids AS (\n  SELECT order_by FROM (SELECT order_by FROM ai_ids UNION ALL SELECT order_by FROM ac_ids) u\n"
           "  ORDER BY order_by LIMIT %(limit)s::BIGINT\n)";
  }
  // M2 has no count shortcut: each of the four sources offers up to a full page of keys and the
  // outer query keeps the lowest, so a source with few rows left is topped up by the next.
  // DISTINCT holds the list to one key per activity.
  const std::string ac = "SELECT DISTINCT (" + n(EMULTI_M2_AC_OFFSET) +
                         " + atv.co_seq_fat_atividade_coletiva)::BIGINT AS order_by " + m2_collective_from() +
                         "\nWHERE %(last_id)s::BIGINT < " + n(EMULTI_M2_CC_OFFSET) +
                         " AND atv.co_seq_fat_atividade_coletiva > GREATEST(%(last_id)s::BIGINT - " +
                         n(EMULTI_M2_AC_OFFSET) + ", 0) AND " + window("atv.co_dim_tempo") +
                         _dim_unidade_ibge_filter("atv", "co_dim_unidade_saude") + "\n  AND " + m2_collective_keep() +
                         "\nORDER BY order_by LIMIT %(limit)s::BIGINT";
  const std::string cc = "SELECT (" + n(EMULTI_M2_CC_OFFSET) +
                         " + cc.co_seq_fat_cuidado_compartilhd)::BIGINT AS order_by FROM tb_fat_cuidado_compartilhado cc" +
                         cc_from() + "\nWHERE cc.co_seq_fat_cuidado_compartilhd > GREATEST(%(last_id)s::BIGINT - " +
                         n(EMULTI_M2_CC_OFFSET) + ", 0) AND " + window("cc.co_dim_tempo") +
                         _dim_unidade_ibge_filter("cc", "co_dim_unidade_saude_evolucao") + "\n  AND " + cc_keep() +
                         "\nORDER BY cc.co_seq_fat_cuidado_compartilhd LIMIT %(limit)s::BIGINT";
  const std::string oi = "SELECT (" + n(EMULTI_M2_OI_OFFSET) +
                         " + ao.co_seq_fat_atd_odnt)::BIGINT AS order_by FROM tb_fat_atendimento_odonto ao" +
                         two_slot_joins("ao") + "\nWHERE ao.co_seq_fat_atd_odnt > GREATEST(%(last_id)s::BIGINT - " +
                         n(EMULTI_M2_OI_OFFSET) + ", 0) AND " + window("ao.co_dim_tempo") +
                         _dim_unidade_ibge_filter_any({{"ao", "co_dim_unidade_saude_1"}, {"ao", "co_dim_unidade_saude_2"}}) +
                         "\n  AND " + oi_keep() + "\nORDER BY ao.co_seq_fat_atd_odnt LIMIT %(limit)s::BIGINT";
  // The parentheses around the four parts are required, since each has its own ORDER BY and LIMIT
  // inside the UNION ALL.
  return "page_ids AS (\n  SELECT order_by FROM (\n(" + ai_ids(EMULTI_M2_AI_OFFSET, EMULTI_M2_AC_OFFSET) +
         ")\nUNION ALL\n(" + ac + ")\nUNION ALL\n(" + cc + ")\nUNION ALL\n(" + oi +
         ")\n  ) u WHERE order_by > %(last_id)s::BIGINT ORDER BY order_by LIMIT %(limit)s::BIGINT\n)";
}

std::string emulti_nominal_query_sql(const std::string& report) {
  const std::string head = "WITH " + emulti_equipes_cte() + ",\n" + emulti_page_ids_cte(report);
  if (report == EMULTI_M1) {
    const std::string ai_date = date_of("ai.co_dim_tempo");
    // The joins and the keep condition are applied again because page_ids carries only keys. The
    // rows are numerator only. For pessoa_key the PEC id is used when a valid CNS or CPF backs it,
    // then the CNS, then the CPF.
    const std::string atendimento =
        "atendimento_individual AS (\nSELECT " +
        two_slot_columns(ai_date, EMULTI_M1_AI_OFFSET, "ai.co_seq_fat_atd_ind", "m1-ai:") +
        ",\n  NULL::TEXT AS co_proced, 'Atendimento individual eMulti'::TEXT AS ds_proced, "
        "'ATENDIMENTO_INDIVIDUAL'::TEXT AS tipo_registro, 1::NUMERIC AS quantidade, TRUE AS is_numerador, FALSE AS "
        "is_denominador,\n  jsonb_build_object('modelo', 'MIAI', 'criterio', 'atendimento individual pela eMulti', "
        "'pessoa_key', CASE WHEN fcp.co_seq_fat_cidadao_pec IS NOT NULL AND (" +
        valid_cns("fcp.nu_cns") + " OR " + valid_cpf("fcp.nu_cpf_cidadao") +
        ") THEN 'pec:' || fcp.co_seq_fat_cidadao_pec WHEN " + valid_cns("fcp.nu_cns") +
        " THEN 'cns:' || fcp.nu_cns WHEN " + valid_cpf("fcp.nu_cpf_cidadao") +
        " THEN 'cpf:' || fcp.nu_cpf_cidadao END, 'janela_numerador', '4 meses por competencia avaliada', "
        "'cbo_principal', cbo1.nu_cbo, 'cbo_secundario', cbo2.nu_cbo, 'profissional_principal', prof1.no_profissional, "
        "'profissional_secundario', prof2.no_profissional) AS detalhes\n"
        "FROM page_ids p\nJOIN tb_fat_atendimento_individual ai ON " +
        page_join("ai.co_seq_fat_atd_ind", EMULTI_M1_AI_OFFSET, EMULTI_M1_AC_OFFSET) + two_slot_joins("ai") +
        "\nWHERE " + ai_keep() + "\n)";
    const std::string fac_date = date_of("fac.co_dim_tempo");
    // Prefers the citizen found, then a CNS (the citizen's before the participation's), then a CPF
    // in the same order. The prefixes match those of the individual attendance, so a person can be
    // recognised across both sources.
    const std::string pessoa =
        "CASE WHEN " + pc("co_seq_fat_cidadao_pec") + " IS NOT NULL THEN 'pec:' || " + pc("co_seq_fat_cidadao_pec") +
        " WHEN " + valid_cns(pc("nu_cns")) + " THEN 'cns:' || " + pc("nu_cns") + " WHEN " +
        valid_cns("fac.nu_participante_cns") + " THEN 'cns:' || fac.nu_participante_cns::TEXT WHEN " +
        valid_cpf(pc("nu_cpf_cidadao")) + " THEN 'cpf:' || " + pc("nu_cpf_cidadao") + " WHEN " +
        valid_cpf("fac.nu_cpf_participante") + " THEN 'cpf:' || fac.nu_cpf_participante END";
    // Gives one row per participant, and the participants of an activity share one order_by. The
    // source_key therefore adds the INE and the participant to the activity id. The range ends
    // where the first M2 range begins, which keeps the keys of the two reports apart.
    const std::string coletiva =
        "atividade_coletiva AS (\nSELECT " + common_head(fac_date) + ",\n  (" + n(EMULTI_M1_AC_OFFSET) +
        " + fac.co_fat_atividade_coletiva)::BIGINT AS order_by,\n  'm1-ac:' || fac.co_fat_atividade_coletiva || ':' || "
        "em.nu_ine || ':' || " +
        participant_id() + " AS source_key, " + fac_date + " AS dt_registro,\n  " + pc("co_seq_fat_cidadao_pec") +
        " AS co_fat_cidadao_pec, " + pc("no_cidadao") + "::TEXT AS no_cidadao, COALESCE(" + pc("nu_cpf_cidadao") +
        "::TEXT, fac.nu_cpf_participante::TEXT) AS nu_cpf_cidadao, COALESCE(" + pc("nu_cns") +
        "::TEXT, fac.nu_participante_cns::TEXT) AS nu_cns_cidadao,\n  CASE WHEN COALESCE(" +
        pc("co_dim_tempo_nascimento") + ", 0)::TEXT ~ '^[0-9]{8}$' THEN to_date(" + pc("co_dim_tempo_nascimento") +
        "::TEXT, 'YYYYMMDD') END AS dt_nascimento,\n  CASE WHEN COALESCE(" + pc("co_dim_tempo_nascimento") +
        ", 0)::TEXT ~ '^[0-9]{8}$' THEN EXTRACT(YEAR FROM AGE(" + fac_date + ", to_date(" +
        pc("co_dim_tempo_nascimento") +
        "::TEXT, 'YYYYMMDD')))::INTEGER END AS idade, NULL::TEXT AS ds_sexo,\n  em.nu_cnes, em.no_unidade_saude, "
        "em.nu_ine, em.no_equipe, NULL::TEXT AS nu_micro_area, em.tipo_equipe::TEXT AS tipo_equipe,\n  "
        "prof_part.no_profissional::TEXT AS no_profissional, cbo.nu_cbo::TEXT AS nu_cbo, tipo.nu_identificador::TEXT AS "
        "co_proced, 'Atividade coletiva eMulti'::TEXT AS ds_proced, 'ATIVIDADE_COLETIVA'::TEXT AS tipo_registro,\n  "
        "1::NUMERIC AS quantidade, TRUE AS is_numerador, FALSE AS is_denominador,\n  jsonb_build_object('modelo', "
        "'MIAC', 'criterio', 'participante de atividade coletiva pela eMulti', 'source_key_legada', 'm1-ac:' || "
        "fac.co_fat_atividade_coletiva || ':' || " +
        participant_id() + ", 'pessoa_key', " + pessoa +
        ", 'janela_numerador', '4 meses por competencia avaliada', 'atividade_coletiva', fac.co_fat_atividade_coletiva, "
        "'tipo_atividade', tipo.nu_identificador) AS detalhes\n"
        "FROM page_ids p\nJOIN tb_fat_atvdd_coletiva_part fac ON " +
        page_join("fac.co_fat_atividade_coletiva", EMULTI_M1_AC_OFFSET, EMULTI_M2_AI_OFFSET) +
        "\nJOIN tb_fat_atividade_coletiva atv ON atv.co_seq_fat_atividade_coletiva = fac.co_fat_atividade_coletiva"
        "\nJOIN tb_dim_equipe de ON de.co_seq_dim_equipe = fac.co_dim_equipe"
        "\nJOIN emulti_equipes em ON em.nu_ine = de.nu_ine"
        "\nJOIN tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = fac.co_dim_cbo"
        "\nJOIN tb_dim_tipo_atividade tipo ON tipo.co_seq_dim_tipo_atividade = atv.co_dim_tipo_atividade"
        "\nJOIN tb_dim_profissional prof_part ON prof_part.co_seq_dim_profissional = fac.co_dim_profissional" +
        m1_participant_joins() + "\nWHERE " + m1_participant_keep() + " AND NULLIF(BTRIM(COALESCE(" +
        pc("no_cidadao") + ", '')), '') IS NOT NULL AND COALESCE(" + pc("co_dim_tempo_nascimento") +
        ", 0)::TEXT ~ '^[0-9]{8}$'\n)";
    // A participant listed twice in an activity has the same source_key, and DISTINCT ON keeps one
    // of the rows. It forces a sort that begins with competencia and source_key, so the outer
    // query sorts again by order_by, the order that paging follows.
    return head + ",\n" + atendimento + ",\n" + coletiva +
           ",\nm1_rows AS (\n  SELECT DISTINCT ON (competencia, source_key) * FROM (\n    SELECT * FROM "
           "atendimento_individual UNION ALL SELECT * FROM atividade_coletiva\n  ) u ORDER BY competencia, "
           "source_key, order_by\n)\nSELECT * FROM m1_rows ORDER BY order_by, competencia, source_key";
  }
  const std::string ai_date = date_of("ai.co_dim_tempo");
  // A kept attendance is always in the denominator, and ai_shared decides the numerator.
  // profissional_principal_key is set only when the first slot is the eMulti one, from the CNS or
  // else the CPF; for a row credited to the second slot it stays null.
  const std::string atendimento =
      "atendimento_individual AS (\nSELECT " +
      two_slot_columns(ai_date, EMULTI_M2_AI_OFFSET, "ai.co_seq_fat_atd_ind", "m2-ai:") +
      ",\n  NULL::TEXT AS co_proced, 'Atendimento individual eMulti'::TEXT AS ds_proced,\n  CASE WHEN " +
      ai_shared() +
      " THEN 'ATENDIMENTO_INDIVIDUAL_COMPARTILHADO' ELSE 'ATENDIMENTO_INDIVIDUAL' END::TEXT AS tipo_registro, "
      "1::NUMERIC AS quantidade, " +
      ai_shared() +
      " AS is_numerador, TRUE AS is_denominador,\n  jsonb_build_object('modelo', 'MIAI', 'cbo_principal', "
      "cbo1.nu_cbo, 'cbo_secundario', cbo2.nu_cbo, 'profissional_principal', prof1.no_profissional, "
      "'profissional_secundario', prof2.no_profissional, 'profissional_principal_key', CASE WHEN " +
      side1() +
      " THEN COALESCE(NULLIF(prof1.nu_cns, ''), NULLIF(to_jsonb(prof1)->>'nu_cpf', '')) END, 'co_cidadao', "
      "fcp.co_cidadao) AS detalhes\n"
      "FROM page_ids p\nJOIN tb_fat_atendimento_individual ai ON " +
      page_join("ai.co_seq_fat_atd_ind", EMULTI_M2_AI_OFFSET, EMULTI_M2_AC_OFFSET) + two_slot_joins("ai") +
      "\nWHERE " + ai_keep() + "\n)";
  // In the select that follows, activities with the same people get the same grupo_key, because
  // the md5 covers the distinct person keys in sorted order. COUNT(g.pk) skips nulls, so one
  // participant in three without a valid document gives 3 against 2 and a null key; no
  // participants give null as well.
  const std::string atv_date = date_of("atv.co_dim_tempo");
  // Gives one row per activity, so the citizen columns are null. The joins repeat
  // m2_collective_from, starting from the page keys, and have to change together with it. The
  // activity is shared when a participant has a CNS different from the responsible's and an
  // occupation of the valid list; LIMIT 1 stops several such participants from multiplying the
  // row. A responsible without a CNS therefore never yields a shared activity.
  const std::string coletiva =
      "atividade_coletiva AS (\nSELECT " + common_head(atv_date) + ",\n  (" + n(EMULTI_M2_AC_OFFSET) +
      " + atv.co_seq_fat_atividade_coletiva)::BIGINT AS order_by, 'm2-ac:' || atv.co_seq_fat_atividade_coletiva AS "
      "source_key, " +
      atv_date +
      " AS dt_registro,\n  NULL::BIGINT AS co_fat_cidadao_pec, NULL::TEXT AS no_cidadao, NULL::TEXT AS "
      "nu_cpf_cidadao, NULL::TEXT AS nu_cns_cidadao, NULL::DATE AS dt_nascimento, NULL::INTEGER AS idade, NULL::TEXT "
      "AS ds_sexo,\n  COALESCE(em.nu_cnes, em_secondary.nu_cnes)::TEXT AS nu_cnes, COALESCE(em.no_unidade_saude, "
      "em_secondary.no_unidade_saude)::TEXT AS no_unidade_saude, COALESCE(em.nu_ine, em_secondary.nu_ine)::TEXT AS "
      "nu_ine, COALESCE(em.no_equipe, em_secondary.no_equipe)::TEXT AS no_equipe,\n  NULL::TEXT AS nu_micro_area, "
      "COALESCE(em.tipo_equipe, em_secondary.tipo_equipe)::TEXT AS tipo_equipe, NULL::TEXT AS no_profissional,\n  "
      "CASE WHEN em.nu_ine IS NOT NULL THEN cbo.nu_cbo ELSE em_secondary.nu_cbo END::TEXT AS nu_cbo, "
      "tipo.nu_identificador::TEXT AS co_proced, 'Atividade coletiva eMulti'::TEXT AS ds_proced,\n  CASE WHEN "
      "shared_pp.found THEN 'ATIVIDADE_COLETIVA_COMPARTILHADA' ELSE 'ATIVIDADE_COLETIVA' END::TEXT AS tipo_registro, "
      "1::NUMERIC AS quantidade, COALESCE(shared_pp.found, FALSE) AS is_numerador, TRUE AS is_denominador,\n  "
      "jsonb_build_object('modelo', 'MIAC', 'atividade_coletiva', atv.co_seq_fat_atividade_coletiva, "
      "'tipo_atividade', tipo.nu_identificador, 'cbo_principal', cbo.nu_cbo, 'cbo_participante', shared_pp.nu_cbo, "
      "'profissional_principal_key', CASE WHEN em.nu_ine IS NOT NULL THEN NULLIF(prof_main.nu_cns, '') END, "
      "'grupo_key', grp.grupo_key) AS detalhes\n"
      "FROM page_ids p\nJOIN tb_fat_atividade_coletiva atv ON " +
      page_join("atv.co_seq_fat_atividade_coletiva", EMULTI_M2_AC_OFFSET, EMULTI_M2_CC_OFFSET) +
      "\nJOIN tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = atv.co_dim_cbo"
      "\nJOIN tb_dim_tipo_atividade tipo ON tipo.co_seq_dim_tipo_atividade = atv.co_dim_tipo_atividade"
      "\nLEFT JOIN tb_dim_equipe de ON de.co_seq_dim_equipe = atv.co_dim_equipe"
      "\nLEFT JOIN emulti_equipes em ON em.nu_ine = de.nu_ine AND cbo.nu_cbo IN " +
      emulti() + emulti_m2_equipe_secundaria_sql() + "\nLEFT JOIN LATERAL (SELECT " +
      prof_key_of("atv", {"co_dim_profissional", "co_dim_profissional_1"}) +
      " AS k) mk ON TRUE"
      "\nLEFT JOIN tb_dim_profissional prof_main ON mk.k ~ '^[0-9]+$' AND prof_main.co_seq_dim_profissional = "
      "mk.k::BIGINT"
      "\nLEFT JOIN LATERAL (SELECT TRUE AS found, cbo_pp.nu_cbo FROM tb_fat_atvdd_coletiva_propart pp"
      "\n  JOIN tb_dim_cbo cbo_pp ON cbo_pp.co_seq_dim_cbo = pp.co_dim_cbo_participante"
      "\n  CROSS JOIN LATERAL (SELECT " +
      prof_key_of("pp", {"co_dim_profissional_participante", "co_dim_profssinal_participante", "co_dim_profissional",
                         "co_dim_profissional_1"}) +
      " AS k) ppk"
      "\n  JOIN tb_dim_profissional prof_pp ON ppk.k ~ '^[0-9]+$' AND prof_pp.co_seq_dim_profissional = ppk.k::BIGINT"
      "\n  WHERE pp.co_fat_atividade_coletiva = atv.co_seq_fat_atividade_coletiva AND cbo_pp.nu_cbo IN " +
      in(EMULTI_VALID_COLLECTIVE_CBOS()) + " AND " + filled("prof_main.nu_cns") + " AND " +
      filled("prof_pp.nu_cns") +
      " AND prof_pp.nu_cns <> prof_main.nu_cns LIMIT 1) shared_pp ON TRUE"
      "\nLEFT JOIN LATERAL (SELECT CASE WHEN COUNT(*) > 0 AND COUNT(*) = COUNT(g.pk) THEN md5(string_agg(DISTINCT "
      "g.pk, '|' ORDER BY g.pk)) END AS grupo_key FROM (SELECT CASE WHEN " +
      valid_cpf("part.nu_cpf_participante") + " THEN 'cpf:' || part.nu_cpf_participante WHEN " +
      valid_cns("part.nu_participante_cns") +
      " THEN 'cns:' || part.nu_participante_cns::TEXT END AS pk FROM tb_fat_atvdd_coletiva_part part WHERE "
      "part.co_fat_atividade_coletiva = atv.co_seq_fat_atividade_coletiva) g) grp ON TRUE"
      "\nWHERE " +
      m2_collective_keep() + "\n)";
  const std::string cc_date = date_of("cc.co_dim_tempo");
  // An answer is numerator and denominator at once. cc_keep is applied again on the aliases of
  // cc_from, so the first-answer rule and the duplicate check are the same ones that picked the
  // key.
  const std::string cuidado =
      "cuidado_compartilhado AS (\nSELECT " + common_head(cc_date) + ",\n  (" + n(EMULTI_M2_CC_OFFSET) +
      " + cc.co_seq_fat_cuidado_compartilhd)::BIGINT AS order_by, 'm2-cc:' || cc.co_seq_fat_cuidado_compartilhd AS "
      "source_key, " +
      cc_date +
      " AS dt_registro,\n  fcp_cc.co_seq_fat_cidadao_pec AS co_fat_cidadao_pec, fcp_cc.no_cidadao::TEXT AS "
      "no_cidadao, fcp_cc.nu_cpf_cidadao::TEXT AS nu_cpf_cidadao, fcp_cc.nu_cns::TEXT AS nu_cns_cidadao,\n  " +
      birth_date("fcp_cc") + " AS dt_nascimento, " + age("fcp_cc", cc_date) +
      " AS idade, NULL::TEXT AS ds_sexo,\n  em.nu_cnes, em.no_unidade_saude, em.nu_ine, em.no_equipe, NULL::TEXT AS "
      "nu_micro_area, em.tipo_equipe::TEXT AS tipo_equipe,\n  prof_cc.no_profissional::TEXT AS no_profissional, "
      "cbo.nu_cbo::TEXT AS nu_cbo, NULL::TEXT AS co_proced, 'Compartilhamento do cuidado PEC'::TEXT AS ds_proced, "
      "'COMPARTILHAMENTO_CUIDADO'::TEXT AS tipo_registro,\n  1::NUMERIC AS quantidade, TRUE AS is_numerador, TRUE AS "
      "is_denominador,\n  jsonb_build_object('modelo', 'PEC_COMPARTILHAMENTO_CUIDADO', 'uuid_ficha_origem', "
      "cc.nu_uuid_ficha_origem, 'uuid_cuidado_compartilhado', cc.nu_uuid_cuidado_compartilhado) AS detalhes\n"
      "FROM page_ids p\nJOIN tb_fat_cuidado_compartilhado cc ON " +
      page_join("cc.co_seq_fat_cuidado_compartilhd", EMULTI_M2_CC_OFFSET, EMULTI_M2_OI_OFFSET) + cc_from() +
      "\nWHERE " + cc_keep() + "\n)";
  const std::string ao_date = date_of("ao.co_dim_tempo");
  // No source follows this one, so its range is closed at its own offset plus EMULTI_M1_AI_OFFSET.
  // oi_keep admits shared attendances only, which is why both flags are constant.
  const std::string odonto =
      "atendimento_odonto AS (\nSELECT " +
      two_slot_columns(ao_date, EMULTI_M2_OI_OFFSET, "ao.co_seq_fat_atd_odnt", "m2-oi:") +
      ",\n  NULL::TEXT AS co_proced, 'Atendimento odontologico individual compartilhado'::TEXT AS "
      "ds_proced, 'ATENDIMENTO_ODONTO_COMPARTILHADO'::TEXT AS tipo_registro, 1::NUMERIC AS quantidade, TRUE AS "
      "is_numerador, TRUE AS is_denominador,\n  jsonb_build_object('modelo', 'MIAOI', 'cbo_principal', cbo1.nu_cbo, "
      "'cbo_secundario', cbo2.nu_cbo, 'profissional_principal', prof1.no_profissional, 'profissional_secundario', "
      "prof2.no_profissional) AS detalhes\n"
      "FROM page_ids p\nJOIN tb_fat_atendimento_odonto ao ON " +
      page_join("ao.co_seq_fat_atd_odnt", EMULTI_M2_OI_OFFSET, EMULTI_M2_OI_OFFSET + EMULTI_M1_AI_OFFSET) +
      two_slot_joins("ao") + "\nWHERE " + oi_keep() + "\n)";
  // Unlike M1 this needs no DISTINCT ON, since a source_key here names a record and not a
  // participant in it.
  return head + ",\n" + atendimento + ",\n" + coletiva + ",\n" + cuidado + ",\n" + odonto +
         "\nSELECT * FROM (SELECT * FROM atendimento_individual UNION ALL SELECT * FROM atividade_coletiva UNION ALL "
         "SELECT * FROM cuidado_compartilhado UNION ALL SELECT * FROM atendimento_odonto) u ORDER BY order_by, "
         "source_key";
}

std::pair<std::int64_t, std::int64_t> page_progress_from_ordered_rows(const db::Rows& rows, std::int64_t last_id) {
  // Collects distinct keys, because an M1 activity returns one row per participant under one key
  // while the page limit counts keys. Rows with keys 7, 7 and 9 give {2, 9}. The set is sorted, so
  // the highest key is found whatever the order of the rows.
  std::set<std::int64_t> keys;
  for (const auto& row : rows) {
    auto it = row.find("order_by");
    if (it == row.end() || !json::truthy(*it)) continue;
    auto n = common::whole_number(*it);
    if (!n || it->is_boolean()) continue;
    if (*n > 0) keys.insert(*n);
  }
  // Without a usable key the old last_id is returned, so the position does not fall back to 0, and
  // the count of 0 tells that the page brought nothing.
  if (keys.empty()) return {0, last_id};
  return {static_cast<std::int64_t>(keys.size()), *keys.rbegin()};
}

}  // namespace quorvel::indicators
