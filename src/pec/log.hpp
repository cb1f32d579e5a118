// The log channel of the PEC connection layer.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace quorvel::pec {

// The logger "app.esus_conexao": a clone of the default logger, registered on
// first use (the default logger itself when no clone can be had).
std::shared_ptr<spdlog::logger> log();

}  // namespace quorvel::pec
