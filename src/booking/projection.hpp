// The projection of the PEC agenda into the client's slot ranges.
#pragma once

#include <string>

#include "booking/basics.hpp"

namespace quorvel::booking {

// Writes a reading of the PEC agenda (ler_agenda's record) into the slot
// ranges: new ranges inserted, known ones refreshed (PEC columns only),
// ranges the reading lacks flagged out of the PEC; then seeds a consultation
// service per CBO label. `definido_por` authors the seeded services
// ("sincronizacao" when empty).
json projetar_leitura(const json& leitura, const std::string& definido_por = "");
// projetar_leitura of ler_agenda(base).
json projetar_vagas(const std::string& base, const std::string& definido_por = "");

}  // namespace quorvel::booking
