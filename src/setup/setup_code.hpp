// The one-time installation code. While the installation is not set up, the
// web program writes a fresh code to runtime/setup-code (owner-only) and
// prints it once on its standard error; a setup submitted from another
// computer must carry it (one from this computer needs none). The code is
// removed once the installation is complete.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::setup {

inline constexpr const char* SETUP_CODE_FILE = "setup-code";
inline constexpr const char* CODIGO_INVALIDO = "Código de instalação inválido.";

// runtime/setup-code of this installation.
std::filesystem::path setup_code_path();
// Writes a new code (12 letters and digits in three groups of four) over any
// earlier one and returns it.
std::string issue_setup_code();
// Whether `typed` is the current code (case, blanks and hyphens ignored;
// compared in constant time). False when no code was issued.
bool setup_code_matches(std::string_view typed);
// Removes the code (nothing when there is none).
void discard_setup_code();

}  // namespace quorvel::setup
