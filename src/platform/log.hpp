// Named log channels over spdlog.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace quorvel::log {

// The logger `name`: a clone of the default logger, registered on first use
// (the default logger itself when no clone can be had).
std::shared_ptr<spdlog::logger> channel(const std::string& name);

}  // namespace quorvel::log
