// Freezing of the team profiles that applied to a client's published overall
// results, run inside the transaction that changes a team profile (an answer
// of the team-profile questionnaire or an operator's funding framing), right
// before the change.
#pragma once

#include <string_view>

#include "db/db.hpp"

namespace quorvel::teams {

// Writes perfis_aplicados, enquadramentos_aplicados and, per team with an
// INE, perfil_aplicado / perfil_confirmado into every overall-cache payload of
// the client (either form of `base`) that still lacks one of the two maps.
// Payloads that carry both are left exactly as stored; updated_at and
// assinatura are never changed.
//
// Contract: the caller has locked the client's cd_clientes row FOR UPDATE in
// the same transaction; the overall-cache rows are locked here (lock order:
// client row, then cache rows). Runs every statement on `cur`, never commits
// or rolls back; any error aborts the caller's change.
void preservar_publicados(db::Cursor& cur, std::string_view base);

}  // namespace quorvel::teams
