// The session secret: from the environment, else kept in the shared runtime
// folder (created once, owner-only, the same value for every process).
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::config {

inline constexpr const char* SESSION_SECRET_FILE = "session-secret-v2";

// The session secret (environment, else the shared runtime file).
std::string session_secret();
// The secret kept in `runtime_dir` (created with the file when missing).
std::string session_secret_in(const std::filesystem::path& runtime_dir);

}  // namespace quorvel::config
