// Derivation of one riverside per-person report (R2 to R6) for one client
// and quadrimestre: the report's rows in the client's care-line table are
// replaced by rows derived from the family-team rows of the riverside teams,
// and R2 and R3 rows get their integral follow-up record in `detalhes`.
// Runs on the caller's cursor and transaction; never commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

struct DerivacaoEsfr {
  std::int64_t linhas = 0;            // rows inserted
  std::int64_t equipes = 0;           // distinct team codes given
  std::optional<std::string> pendente;  // why nothing was written, while the family-team load is missing
  bool operator==(const DerivacaoEsfr&) const = default;
};

// `base` the client's table suffix; `ines` a list of team INE codes (text or
// numbers). Throws std::out_of_range for a key without a builder, before
// anything runs; database errors reach the caller.
DerivacaoEsfr derivar(db::Cursor& cur, const std::string& base, const std::string& quad, std::string_view chave,
                      const nlohmann::ordered_json& ines);

// Writes the follow-up record of every row of (quad, chave) in `destino`
// (unquoted table name) that has one, 500 rows per statement; `hoje` an ISO
// date, or none for today. Returns the number of rows updated.
std::int64_t aplicar_integral(db::Cursor& cur, const std::string& destino, const std::string& quad,
                              std::string_view chave, const std::optional<std::string>& hoje = std::nullopt);

}  // namespace quorvel::indicators
