// The overall score's indicator list and rule version, and the writes of
// the overall cache (orvalis_360_geral_cache): the signature stored beside
// a payload and the upsert of a row.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

struct GeralIndicador {
  std::string key;
  std::string label;
  std::string full_label;
  int nota_max;
};

// The 16 indicators of the overall score, in order.
const std::vector<GeralIndicador>& GERAL_INDICADORES();
// Rule version written into every overall payload.
inline constexpr int GERAL_REGRA_VERSAO = 10;
inline constexpr const char* GERAL_VERSAO_REGRA_ASSINATURA = "2026-06-19-ibge-unidade-fato";

// {report: {status, last_success_at, updated_at, rows_processed}, ...,
//  "_versao_regra", "_populacao_ibge"} over the overall indicators' controls.
nlohmann::ordered_json orvalis_geral_cache_signature(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                     const nlohmann::ordered_json& populacao_ibge = 0);
// Whether a stored signature (an object, or JSON text of one) is the one just
// computed: the same members with the same values, in any order (the stored
// copy comes back in the database's own key order).
bool orvalis_geral_cache_signature_matches(const nlohmann::ordered_json& stored,
                                           const nlohmann::ordered_json& computed);
// The client's lock of the funding suspensions (47434, CRC-32 of the bare
// base), held until the transaction ends. A suspension and its stale mark of
// the overall cache are written under it, so an overall payload built and
// stored under it either saw the suspension or is marked after it.
inline constexpr int SUSPENSION_LOCK_NAMESPACE = 47434;
void lock_orvalis_geral_cache(db::Cursor& cur, const std::string& base);
void upsert_orvalis_geral_cache(db::Cursor& cur, const std::string& base, const std::string& quad,
                                const nlohmann::ordered_json& payload, const nlohmann::ordered_json& assinatura);

// GERAL_INDICADORES as the completion's indicator list:
// [{key, label, full_label, nota_max}, ...].
nlohmann::ordered_json geral_indicadores_config();

}  // namespace quorvel::indicators
