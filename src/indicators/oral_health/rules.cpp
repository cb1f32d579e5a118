/*
 * Builds SQL text only: nothing here runs a query, and the builders return fragments for a caller
 * to splice into a larger statement. The code sets feed saude_bucal_regra_procedimento, which
 * pairs them with the occupation sets from the configuration into one filter and one numerator
 * test. The team fragments also work as a pair, since uom_ine_efetivo reads the nu_ine that the
 * uom_atribuicao CTE yields. Names pass through alias() before splicing, while the two day-key
 * helpers take whole expressions as they come.
 */
#include "indicators/oral_health/rules.hpp"

#include <regex>
#include <stdexcept>

#include "indicators/oral_health/config.hpp"
#include "indicators/oral_health/nominal_rows.hpp"

namespace quorvel::indicators {

namespace {

using List = std::vector<std::string>;

// The whole name must match, so "fcp" passes while "fcp.x", "a b" and an empty name throw. It
// returns a reference to its argument, which is why callers copy the result into a string.
const std::string& alias(const std::string& name) {
  static const std::regex pattern("[A-Za-z_][A-Za-z0-9_]*");
  if (!std::regex_match(name, pattern)) throw std::invalid_argument("Alias invalido.");
  return name;
}

}  // namespace

// Each of these codes is also in BUCAL_B3_DENOM_PROCS. Keep it so, because a code found only here
// would be dropped by the record filter before the numerator test could count it.
const List& BUCAL_EXODONTIA_PROCS() {
  static const List v = {"0414020138", "0414020146", "ABPO012"};
  return v;
}
const List& BUCAL_PREVENTIVO_PROCS() {
  static const List v = {"0101020058", "0101020066", "0101020074", "0101020082", "0101020104",
                         "0101020120", "0307030040", "ABPO003",    "ABPO004",    "ABPO005",
                         "ABPO010",    "ABPO015",    "ABPO016"};
  return v;
}
// This code must stay in BUCAL_RESTAURADOR_DENOM_PROCS too, or B6 would have no record left to
// count in its numerator.
const List& BUCAL_RESTAURADOR_TRA_PROCS() {
  static const List v = {"0307010074"};
  return v;
}
const List& BUCAL_RESTAURADOR_DENOM_PROCS() {
  static const List v = {"0307010031", "0307010082", "0307010104", "0307010112", "0307010120",
                         "0307010074", "ABPO021",    "ABPO022",    "ABPO023"};
  return v;
}
const List& BUCAL_B3_DENOM_PROCS() {
  static const List v = {"0101020058", "0101020066", "0101020074", "0101020082", "0101020090", "0101020120",
                         "0307010015", "0307010031", "0307010066", "0307010074", "0307010082", "0307010104",
                         "0307010112", "0307010120", "0307020010", "0307020029", "0307020070", "0307030024",
                         "0307030040", "0307030059", "0307030067", "0307030075", "0307030083", "0307050017",
                         "0414020138", "0414020146", "ABPO001",    "ABPO003",    "ABPO004",    "ABPO005",
                         "ABPO006",    "ABPO008",    "ABPO010",    "ABPO012",    "ABPO016",    "ABPO017",
                         "ABPO019",    "ABPO020",    "ABPO021",    "ABPO022",    "ABPO023",    "ABPO025"};
  return v;
}
// Close to the B3 set but not equal: it adds 0101020104, 0307010147, 0307010155 and ABPO015 and
// lacks 0414020146. A change to one list does not reach the other.
const List& BUCAL_B5_DENOM_DENTISTA_PROCS() {
  static const List v = {"0101020058", "0101020066", "0101020074", "0101020082", "0101020090", "0101020104",
                         "0101020120", "0307010015", "0307010031", "0307010066", "0307010074", "0307010082",
                         "0307010104", "0307010112", "0307010120", "0307010147", "0307010155", "0307020010",
                         "0307020029", "0307020070", "0307030024", "0307030040", "0307030059", "0307030067",
                         "0307030075", "0307030083", "0307050017", "0414020138", "ABPO001",    "ABPO003",
                         "ABPO004",    "ABPO005",    "ABPO006",    "ABPO008",    "ABPO010",    "ABPO012",
                         "ABPO015",    "ABPO016",    "ABPO017",    "ABPO019",    "ABPO020",    "ABPO021",
                         "ABPO022",    "ABPO023",    "ABPO025"};
  return v;
}
// Each code here is also preventive, so a record admitted through this list counts in the B5
// numerator as well.
const List& BUCAL_B5_DENOM_TSB_PROCS() {
  static const List v = {"0101020058", "0101020066", "0101020074", "0101020082", "0101020104", "0101020120",
                         "ABPO003",    "ABPO004",    "ABPO005",    "ABPO010",    "ABPO015"};
  return v;
}
const List& BUCAL_ESB_TIPOS() {
  static const List v = {"71", "44", "43", "39", "38", "37", "35", "34", "32",
                         "31", "29", "28", "26", "25", "21", "20", "19"};
  return v;
}

// The numerator tests the procedure code alone and leaves the occupation to `onde`, so it is
// meaningful only on records that `onde` has already admitted.
ProcedureRule saude_bucal_regra_procedimento(const std::string& report) {
  if (!is_saude_bucal_report(report)) throw std::invalid_argument("Relatorio de saude bucal desconhecido: " + report);
  const std::string d = _sql_in(BUCAL_DENTIST_CBOS()), t = _sql_in(BUCAL_TSB_CBOS());
  // Each occupation group is tied to its own code set. A record of 0307030040 enters through the
  // dentist branch only; made by the other group it is left out of both counts, although the code
  // is preventive.
  if (report == BUCAL_B5)
    return {"((cbo.nu_cbo IN (" + d + ") AND dp.co_proced IN (" + _sql_in(BUCAL_B5_DENOM_DENTISTA_PROCS()) +
                ")) OR (cbo.nu_cbo IN (" + t + ") AND dp.co_proced IN (" + _sql_in(BUCAL_B5_DENOM_TSB_PROCS()) + ")))",
            "dp.co_proced IN (" + _sql_in(BUCAL_PREVENTIVO_PROCS()) + ")"};
  if (report == BUCAL_B6)
    return {"(cbo.nu_cbo IN (" + d + ") AND dp.co_proced IN (" + _sql_in(BUCAL_RESTAURADOR_DENOM_PROCS()) + "))",
            "dp.co_proced IN (" + _sql_in(BUCAL_RESTAURADOR_TRA_PROCS()) + ")"};
  return {"(cbo.nu_cbo IN (" + d + ", " + t + ") AND dp.co_proced IN (" + _sql_in(BUCAL_B3_DENOM_PROCS()) + "))",
          "dp.co_proced IN (" + _sql_in(BUCAL_EXODONTIA_PROCS()) + ")"};
}

// The professional's assignments are joined twice: `lm` proves an active one at the mobile unit,
// and `le` walks the active ones to find the team. HAVING keeps a professional and unit only when
// those lead to a single distinct eSB. Team A found twice gives A, while teams A and B give no row
// and so no attribution; MIN merely extracts the one value left. The text has no leading WITH and
// no trailing comma.
std::string saude_bucal_uom_cte() {
  return "\nuom_movel AS (\n"
         "  SELECT dus.co_seq_dim_unidade_saude, us.co_seq_unidade_saude\n"
         "  FROM tb_unidade_saude us\n"
         "  JOIN tb_tipo_unidade_saude tus ON tus.co_seq_tipo_unidade_saude = us.tp_unidade_saude\n"
         "  JOIN tb_dim_unidade_saude dus ON dus.nu_cnes::TEXT = us.nu_cnes::TEXT\n"
         "  WHERE us.st_ativo = 1 AND tus.co_tipo_unidade_cnes::TEXT IN ('32', '40')\n"
         "),\nuom_atribuicao AS (\n"
         "  SELECT dprof.co_seq_dim_profissional AS co_dim_profissional, um.co_seq_dim_unidade_saude AS co_dim_unidade,\n"
         "         MIN(eq.nu_ine) AS nu_ine\n"
         "  FROM uom_movel um\n"
         "  JOIN tb_lotacao lm ON lm.co_unidade_saude = um.co_seq_unidade_saude AND lm.dt_desativacao_lotacao IS NULL\n"
         "  JOIN tb_prof pm ON pm.co_seq_prof = lm.co_prof\n"
         "  JOIN tb_dim_profissional dprof ON dprof.nu_cns::TEXT = pm.nu_cns::TEXT\n"
         "  JOIN tb_lotacao le ON le.co_prof = pm.co_seq_prof AND le.dt_desativacao_lotacao IS NULL\n"
         "  JOIN tb_equipe eq ON eq.co_seq_equipe = le.co_equipe\n"
         "  JOIN esb esb_uom ON esb_uom.nu_ine = eq.nu_ine\n"
         "  GROUP BY dprof.co_seq_dim_profissional, um.co_seq_dim_unidade_saude\n"
         "  HAVING COUNT(DISTINCT eq.nu_ine) = 1\n"
         ")";
}

// The record's own team wins whenever it has one. NULLIF turns "-" into null and COALESCE turns
// null into '', so the three empty forms meet in one comparison. Without a nu_ine in `ua` the
// record's value is returned unchanged, even when it is "-".
std::string uom_ine_efetivo(const std::string& ua, const std::string& de) {
  const std::string u = alias(ua), d = alias(de);
  return "CASE WHEN " + u + ".nu_ine IS NOT NULL AND COALESCE(NULLIF(" + d + ".nu_ine, '-'), '') = '' THEN " + u +
         ".nu_ine ELSE " + d + ".nu_ine END";
}

std::string saude_bucal_identificacao_sql(const std::string& pessoa, const std::string& profissional) {
  const std::string p = alias(pessoa), q = alias(profissional);
  const std::string cpf = p + ".nu_cpf_cidadao::TEXT", cns = p + ".nu_cns::TEXT";
  auto digit = [](const std::string& v, const std::string& pos) {
    return "SUBSTRING(" + v + " FROM " + pos + " FOR 1)::INTEGER";
  };
  // Weights run 10 to 2 for the first check digit and 11 to 2 for the second. For 123456789 the
  // first sum is 210, and 2100 mod 11 is 10, which the final mod 10 turns into 0; the second sum
  // is 255, and 2550 mod 11 gives 9. Repeated digits are refused separately because 11111111111
  // passes the arithmetic. The pattern test comes first in the CASE so that the integer casts see
  // digits only. Percent signs are doubled because the statements bind %(name)s parameters.
  const std::string cpf_ok =
      "(CASE WHEN COALESCE(" + cpf + ", '') ~ '^[0-9]{11}$' AND " + cpf + " <> REPEAT(SUBSTRING(" + cpf +
      " FROM 1 FOR 1), 11) THEN ((((SELECT SUM(" + digit(cpf, "i") + " * (11 - i)) FROM generate_series(1, 9) AS i) * "
      "10) %% 11) %% 10) = " + digit(cpf, "10") + " AND ((((SELECT SUM(" + digit(cpf, "i") +
      " * (12 - i)) FROM generate_series(1, 10) AS i) * 10) %% 11) %% 10) = " + digit(cpf, "11") + " ELSE FALSE END)";
  // Weights run 15 to 1 and the sum must divide by 11: 700000000000005 gives 7 * 15 + 5 = 110,
  // which passes.
  const std::string cns_ok = "(CASE WHEN COALESCE(" + cns + ", '') ~ '^[0-9]{15}$' AND SUBSTRING(" + cns +
                             " FROM 1 FOR 1) IN ('1', '2', '7', '8', '9') AND " + cns + " <> REPEAT(SUBSTRING(" + cns +
                             " FROM 1 FOR 1), 15) THEN ((SELECT SUM(" + digit(cns, "i") +
                             " * (16 - i)) FROM generate_series(1, 15) AS i) %% 11) = 0 ELSE FALSE END)";
  // The conditions are joined by AND without outer parentheses, so wrap the result before negating
  // it or joining it with OR. A null birth key fails the BETWEEN and excludes the person.
  return "\nNULLIF(BTRIM(" + p + ".no_cidadao), '') IS NOT NULL\n  AND " + p +
         ".co_dim_tempo_nascimento BETWEEN 19000101 AND TO_CHAR(CURRENT_DATE, 'YYYYMMDD')::INTEGER\n  AND (" + cpf_ok +
         " OR " + cns_ok + ")\n  AND COALESCE(" + q + ".nu_cns::TEXT, '') ~ '^[0-9]{15}$'";
}

// The reference's own fact key is in the set even when its citizen code is null or zero. The `> 0`
// test stops the second branch in that case; without it, people sharing code 0 would be taken for
// one person. Do not pass cadastro_historico as the citizen alias, since the inner table would
// capture it.
std::string saude_bucal_mesmo_cadastro_sql(const std::string& evento, const std::string& referencia,
                                           const std::string& cadastro_referencia) {
  const std::string e = alias(evento), r = alias(referencia), c = alias(cadastro_referencia);
  // Written as one membership test over the reference person's fact keys,
  // so the event table is reached through its index on the citizen fact.
  return "(" + e + ".co_fat_cidadao_pec = ANY(ARRAY(SELECT " + r +
         ".co_fat_cidadao_pec UNION SELECT cadastro_historico.co_seq_fat_cidadao_pec FROM public.tb_fat_cidadao_pec "
         "cadastro_historico WHERE " + c + ".co_cidadao > 0 AND cadastro_historico.co_cidadao = " + c + ".co_cidadao)))";
}

// Splits at the first dot, so a second dot ends up in the column part and is rejected there. A
// null or zero code yields an empty object rather than null, because joining null with || would
// wipe out the row's whole details.
std::string citizen_code_sql(const std::string& column) {
  const auto dot = column.find('.');
  if (dot == std::string::npos) throw std::invalid_argument("Coluna invalida.");
  const std::string c = alias(column.substr(0, dot)) + "." + alias(column.substr(dot + 1));
  return "(CASE WHEN COALESCE(" + c + ", 0) > 0 THEN jsonb_build_object('co_cidadao', " + c +
         ") ELSE '{}'::JSONB END)";
}

// 2024-01-31 becomes 20240131, so comparing keys as numbers follows date order.
std::string day_key_sql(const std::string& date_expr) { return "TO_CHAR(" + date_expr + ", 'YYYYMMDD')::BIGINT"; }
// The cast binds tighter than arithmetic, so a compound key expression needs its own parentheses.
std::string date_of_key_sql(const std::string& key_expr) { return "TO_DATE(" + key_expr + "::TEXT, 'YYYYMMDD')"; }

}  // namespace quorvel::indicators
