// The SQL pieces the oral-health statements share: the procedure code sets
// and the numerator / denominator predicates of B3, B5 and B6, the
// attribution of a record made at a mobile dental unit to the professional's
// oral-health team, the test of a valid identified person and the test that
// an event belongs to the person of a reference record. Aliases and columns
// spliced in must be plain identifiers ("Alias invalido." / "Coluna
// invalida." otherwise); values always travel as bound parameters.
#pragma once

#include <string>
#include <vector>

namespace quorvel::indicators {

const std::vector<std::string>& BUCAL_EXODONTIA_PROCS();
const std::vector<std::string>& BUCAL_PREVENTIVO_PROCS();
const std::vector<std::string>& BUCAL_RESTAURADOR_TRA_PROCS();
const std::vector<std::string>& BUCAL_RESTAURADOR_DENOM_PROCS();
const std::vector<std::string>& BUCAL_B3_DENOM_PROCS();
const std::vector<std::string>& BUCAL_B5_DENOM_DENTISTA_PROCS();
const std::vector<std::string>& BUCAL_B5_DENOM_TSB_PROCS();
// The eSB team types, in order, and the referenced family team types.
const std::vector<std::string>& BUCAL_ESB_TIPOS();

struct ProcedureRule {
  std::string onde;       // which procedure records belong to the report (aliases cbo, dp)
  std::string numerador;  // which of them count in the numerator
};
// B5 and B6 their own rules; every other oral-health report the B3 rule.
ProcedureRule saude_bucal_regra_procedimento(const std::string& report);

// The CTEs uom_movel and uom_atribuicao, placed after the CTE `esb`.
std::string saude_bucal_uom_cte();
// The record's team INE, or its professional's unique eSB at a mobile unit
// when the record has none ("-" or empty).
std::string uom_ine_efetivo(const std::string& ua = "ua", const std::string& de = "de");

// A named, plausibly born person with a valid CPF or CNS, seen by a
// professional with a 15-digit CNS. Starts with a line break; meant to follow AND.
std::string saude_bucal_identificacao_sql(const std::string& pessoa = "fcp", const std::string& profissional = "prof");
// The event belongs to the reference record's person: the same citizen fact
// or another citizen fact of the same citizen.
std::string saude_bucal_mesmo_cadastro_sql(const std::string& evento, const std::string& referencia,
                                           const std::string& cadastro_referencia = "fcp");

// The PEC citizen code of a row's person for its details: {"co_cidadao": n}
// when the code (a qualified column) is positive, else {}; joined with || to
// a details object, as the nominal rows carry it.
std::string citizen_code_sql(const std::string& column);

// A day key (YYYYMMDD) of a date expression, and a date of a day-key expression.
std::string day_key_sql(const std::string& date_expr);
std::string date_of_key_sql(const std::string& key_expr);

}  // namespace quorvel::indicators
