// The load of one per-person special report for one client and
// quadrimestre in a single call: R1 only counts the riverside teams (it
// follows the C1 rows), R2 to R6 are derived from the family-team rows, and
// the prison (P1 to P6) and street-clinic (CR1 to CR4) reports are read from
// the client's PEC for the released months. Runs on the caller's load
// transaction; never commits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

struct CargaPorPessoa {
  std::int64_t linhas = 0;
  std::int64_t equipes = 0;
  std::string mensagem;
  bool operator==(const CargaPorPessoa&) const = default;
};

// Whether the report is loaded here (R1 and the riverside registry keys).
bool carga_ribeirinha(const std::string& report);
// Whether the report is a prison or street-clinic report read from the PEC.
bool carga_especial_pec(const std::string& report);
// Replaces the released months of a P or CR report in the client's
// care-line table with `linhas` (plain INSERT, 2000 rows per statement).
// Returns the number of rows written.
std::int64_t gravar_linhas_especiais(db::Cursor& cur_local, const std::string& base, const std::string& quad,
                                     const std::string& report, const std::vector<std::string>& competencias,
                                     const nlohmann::ordered_json& linhas);
// Throws std::runtime_error with the derivation's waiting text when the
// family-team load it needs is missing; std::invalid_argument for another
// report. `cur_esus` is needed only by the P and CR reports.
CargaPorPessoa carregar_relatorio_por_pessoa(db::Cursor& cur_local, pec::Cursor* cur_esus, const std::string& base,
                                             const std::string& quad, const std::string& report,
                                             const std::vector<std::string>& competencias_liberadas);

}  // namespace quorvel::indicators
