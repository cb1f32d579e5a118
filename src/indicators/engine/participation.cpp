/*
 * Builds SQL text that attaches the citizen row matched by CNS or, failing that, by CPF, and the
 * expression that reads a column from whichever row matched; both need the same `out`, which names
 * the two aliases.
 */
#include "indicators/engine/participation.hpp"

namespace quorvel::indicators {

namespace {

std::string lateral(const std::string& column, const std::string& value, const std::string& alias,
                    const std::string& guard, const std::string& predicate) {
  return "\nLEFT JOIN LATERAL (SELECT c.* FROM tb_fat_cidadao_pec c WHERE " + guard + value + " IS NOT NULL AND c." +
         column + " = " + value + (predicate.empty() ? "" : " AND " + predicate) +
         " ORDER BY c.co_seq_fat_cidadao_pec DESC LIMIT 1) " + alias + " ON TRUE";
}

}  // namespace

std::string participacao_cidadao_joins(const std::string& cns_expr, const std::string& cpf_expr,
                                       const std::string& out, const std::string& citizen_predicate) {
  // The CPF clause refers to the CNS alias, so it has to come second; once the CNS has matched,
  // its guard leaves it without a row.
  return lateral("nu_cns", "(" + cns_expr + ")::TEXT", out + "_cns", "", citizen_predicate) +
         lateral("nu_cpf_cidadao", "(" + cpf_expr + ")::TEXT", out + "_cpf",
                 out + "_cns.co_seq_fat_cidadao_pec IS NULL AND ", citizen_predicate);
}

std::string participacao_cidadao_col(const std::string& out, const std::string& column) {
  return "CASE WHEN " + out + "_cns.co_seq_fat_cidadao_pec IS NOT NULL THEN " + out + "_cns." + column + " ELSE " +
         out + "_cpf." + column + " END";
}

}  // namespace quorvel::indicators
