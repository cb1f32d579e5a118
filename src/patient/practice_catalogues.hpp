// The good-practice catalogues of the integral follow-up indicators (C2, C3),
// the care lines (C4 to C7), oral health (B1 to B6) and the PBF follow-up. Each practice carries its title
// (`descricao`), an optional fixed `recomendacao`, how to record it in the
// PEC (`registro`) and the code entries that count for it (`codigos`).
// Read-only after the first call; keys iterate in their catalogue order.
#pragma once

#include "platform/json.hpp"

namespace quorvel::patient {

using ordered_json = nlohmann::ordered_json;

// {c2, c3} -> {codigo, nome, report, table_prefix, praticas}.
const ordered_json& integral_config();

// {c4_diabetes, c5_hipertensao, c6_pessoa_idosa, c7_prevencao_cancer}
// -> {codigo, nome, praticas}.
const ordered_json& line_config();

// Oral-health report key (b1, b2, b4, b3, b5, b6 in that order)
// -> {codigo, nome, pratica}; each indicator has one practice.
const ordered_json& bucal_config();

// PBF conditionality key (a to d) -> {descricao, registro, codigos}.
const ordered_json& pbf_practices();

}  // namespace quorvel::patient
