// The load of one riverside per-person report for one client and
// quadrimestre in a single call: R1 only counts the riverside teams (it
// follows the C1 rows), R2 to R6 are derived from the family-team rows.
// Runs on the caller's load transaction; never commits.
#pragma once

#include <cstdint>
#include <string>

#include "db/db.hpp"

namespace quorvel::indicators {

struct CargaPorPessoa {
  std::int64_t linhas = 0;
  std::int64_t equipes = 0;
  std::string mensagem;
  bool operator==(const CargaPorPessoa&) const = default;
};

// Whether the report is loaded here (R1 and the riverside registry keys).
bool carga_ribeirinha(const std::string& report);
// Throws std::runtime_error with the derivation's waiting text when the
// family-team load it needs is missing; std::invalid_argument for another report.
CargaPorPessoa carregar_relatorio_por_pessoa(db::Cursor& cur_local, const std::string& base, const std::string& quad,
                                             const std::string& report);

}  // namespace quorvel::indicators
