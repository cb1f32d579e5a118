// The RAAS generator as an HTTP application of its own: a health answer and
// the generation route taking one request record as its JSON body. The web
// program does not serve it (its own RAAS dispatcher holds POST
// /gerar-raas); it is for running the generator apart.
#pragma once

#include <memory>

#include "platform/http_router.hpp"

namespace quorvel::sia::raas {

inline constexpr const char* RAAS_APP_TITLE = "Gerador RAAS e-SUS APS PEC";
inline constexpr const char* RAAS_APP_VERSION = "1.0.0";
inline constexpr const char* RAAS_APP_ONLINE = "Gerador RAAS online.";

std::unique_ptr<http::Application> build_raas_app();

}  // namespace quorvel::sia::raas
