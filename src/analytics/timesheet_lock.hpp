// At most one complete time-sheet query per client at a time, across every
// process sharing the own database: the time sheet's own lock, named here
// for the analytics routes.
#pragma once

#include "timesheet/routes.hpp"

namespace quorvel::analytics {

inline constexpr const char* PONTO_OCUPADO_MESSAGE = timesheet::PONTO_OCUPADO.data();

using timesheet::_executar_ponto_limitado;
using timesheet::_ponto_lock_key;
using timesheet::PontoOcupado;

}  // namespace quorvel::analytics
