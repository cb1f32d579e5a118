// Reading installation files (the database configuration, the session
// secret) with errors that name the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::config {

// The whole file; none when it does not exist. Other failures throw
// std::system_error ("Falha ao abrir <path>", "Falha ao ler <path>").
std::optional<std::string> read_file(const std::filesystem::path& path);

// Throws std::system_error for the current errno: `what` and the path.
[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path);

}  // namespace quorvel::config
