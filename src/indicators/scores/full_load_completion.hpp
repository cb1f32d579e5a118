// The completion of a full load: every report finished and summarised, the
// held summaries, integral generations and team profiles published and the
// overall control stored as success, all on the caller's transaction, which
// commits them together or not at all.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

inline constexpr const char* CARGA_INCOMPLETA = "Nem todos os indicadores da carga completa foram concluidos.";
inline constexpr const char* RESUMOS_INCOMPLETOS =
    "Nem todos os indicadores e resumos da carga completa foram concluidos.";
inline constexpr const char* CARGA_COMPLETA_PUBLICADA = "Carga completa e resumos do Orvalis 360 publicados.";

// Every cached-summary report has a successful control and a current
// summary under the request's team scope.
bool orvalis_dashboard_caches_ready(db::Cursor& cur, const std::string& base, const std::string& quad);

// The overall dashboard of the period, read through its cache (rebuilt when
// stale); called between the two publication halves.
using OverallDashboard = std::function<nlohmann::ordered_json(db::Cursor&)>;

// Runs the completion steps in order and returns the overall dashboard;
// throws std::runtime_error with CARGA_INCOMPLETA, RESUMOS_INCOMPLETOS or
// the superseded-load text. Nothing is committed here.
nlohmann::ordered_json concluir_carga_completa(db::Cursor& cur, const std::string& base, const std::string& quad,
                                               const std::string& generation_id, const OverallDashboard& dashboard);

}  // namespace quorvel::indicators
