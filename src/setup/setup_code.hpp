// The one-time installation code. While the installation is not set up, the
// web program writes a fresh code to runtime/setup-code (owner-only) and
// prints it once on its standard error; a setup submitted from another
// computer must carry it (one from this computer needs none). The code is
// removed once the installation is complete.
#pragma once

#include <filesystem>
#include <optional>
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

// The warning of a setup refused for its code, from `address`. Of each kind
// (the code missing, the code wrong) one line a minute: the first refusal of
// a minute writes it, carrying how many more were refused since the line
// before it; the rest of the minute is only counted. `now` in seconds of a steady clock
// (the process's own by default).
void warn_refused_code(std::string_view typed, const std::string& address, std::optional<double> now = std::nullopt);

namespace detail {
void _forget_refused_codes();
}  // namespace detail

}  // namespace quorvel::setup
