// The PEC statements of the C1, C2 and C3 load pages and the column lists
// their rows are written with. Statements carry named placeholders
// "%(name)s" (bind_named): quadrimestre, last_id, limit, co_ibge and the
// window of the page (startQuadRaw/endQuadRaw for C1; startQuad/endQuad,
// startQuadRaw/endQuadRaw, perfil_eap_ines and perfil_esf_ines for C2 and C3,
// and c2_cds_puericultura_ids for C2). Units belong to the client's
// municipality when the first six digits of their IBGE code match.
#pragma once

#include <string>
#include <vector>

#include "indicators/engine/batch_writer.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

std::string c1_page_sql();
std::string c2_page_sql();  // with the child-care predicate spliced in
std::string c3_page_sql();

// The insert columns of each table, in the order the load writes them.
const std::vector<BatchColumn>& C1_INSERT_COLUMNS();
const std::vector<BatchColumn>& C2_INSERT_COLUMNS();
const std::vector<BatchColumn>& C3_INSERT_COLUMNS();

// Fails with "Nenhuma unidade do municipio (IBGE X) encontrada no e-SUS."
// when no PEC unit lies in the municipality of `co_ibge`.
void require_municipality_units(pec::Cursor& cur, const std::string& co_ibge);

}  // namespace quorvel::indicators
