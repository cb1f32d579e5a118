// The log of the BPA-I generation service.
#pragma once

#include <memory>

#include "platform/log.hpp"

namespace quorvel::sia {

inline std::shared_ptr<spdlog::logger> bpai_log() { return log::channel("gerar_bpa_esus"); }

}  // namespace quorvel::sia
