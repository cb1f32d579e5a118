// The PEC citizen behind the nominal rows of a load page: each row's
// `detalhes` gets the `co_cidadao` of its positive `co_fat_cidadao_pec`.
#pragma once

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

// One PEC query for every key of the rows; the rows are changed in place.
void enriquecer_cadastros_nominais(pec::Cursor& cur_esus, db::Rows& rows);

}  // namespace quorvel::indicators
