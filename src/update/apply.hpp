// Starting the installation of a downloaded update: the staged package is
// checked again, extracted and verified while the services keep running,
// then the installation's own helper runs from a one-time SYSTEM task.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "update/stage.hpp"

namespace quorvel::update {

inline constexpr const char* HELPER_NOT_UTF8 =
    "Auxiliar de atualização Windows da instalação atual não é um texto UTF-8 válido.";

json apply_update();
// Writes apply-helper.ps1 and apply.ps1 into `stage` and starts the apply task.
void schedule_windows(const fs::path& package_root, const fs::path& stage, const std::string& version,
                      const std::string& operation_id, const std::string& started_at,
                      const std::string& manifest_sha256);
// The wrapper script's text (lines joined with CR LF, no byte-order mark).
std::string wrapper_script(const fs::path& helper, const fs::path& package_root, const fs::path& install_root,
                           const fs::path& stage, const std::string& version, const std::string& operation_id,
                           const std::string& started_at, const std::string& manifest_sha256);

}  // namespace quorvel::update
