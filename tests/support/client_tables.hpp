// The tables every client gets (integration table with its "e-SUS APS" row,
// report embedding tables), created as the client administration creates them.
#pragma once

#include <string>

#include "web/admin/client_tables.hpp"

namespace quorvel::testing {

inline void create_client_core_tables(const std::string& base) { quorvel::web::_ensure_client_core_tables(base); }

}  // namespace quorvel::testing
