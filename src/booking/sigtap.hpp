// The SIGTAP procedure search in the client's PEC, whose code, name, ages in
// years and sex fill a procedure service of the catalogue.
#pragma once

#include <optional>
#include <string>

#include "booking/basics.hpp"

namespace quorvel::booking {

// One stored SIGTAP age in months as whole years; none for no limit (0, 1571, 9999, negative, unreadable).
std::optional<long long> _idade_sigtap(const json& valor);
// At most `limite` (1..200) active procedures whose search name holds the
// term; `tipo` "exame" or "procedimento" narrows by use.
json procurar_no_sigtap(const std::string& base, const std::string& termo = "", const std::string& tipo = "",
                        const json& limite = 60);

}  // namespace quorvel::booking
