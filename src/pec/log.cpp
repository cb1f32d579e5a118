/*
 * Asks the platform's log for the channel on each call.
 */
#include "pec/log.hpp"

#include "platform/log.hpp"

namespace quorvel::pec {

std::shared_ptr<spdlog::logger> log() { return log::channel("app.esus_conexao"); }

}  // namespace quorvel::pec
