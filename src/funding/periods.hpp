#pragma once

// Periods of the funding rules: quadrimestre codes ("Q2.2025"), competências
// ("YYYYMM", text order is time order) and the quality-value table in force.

#include <string>

#include <nlohmann/json.hpp>

#include "funding/value_tables.hpp"

namespace quorvel::funding {

// First competência of a quadrimestre ("Q3.2024" gives "202409"); the empty
// text when the code does not read as a quadrimestre.
std::string competencia_inicial_do_quad(const Json& quad);

// Sort key: the first competência, or "999999" so unreadable codes sort last.
std::string quad_ordem(const Json& quad);

// The quality-value table in force for a competência in any written form
// (its first six digits); no digits at all selects the newest table, a month
// before the first table still selects the first.
const VigenciaRecord& finance_qualidade_vigente(const Json& competencia = nullptr);

}  // namespace quorvel::funding
