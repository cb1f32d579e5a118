// The update package: safe extraction of the staged ZIP archive into the
// private folder "extracted" and the check of every file against the
// RSA-PSS signed manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/stage.hpp"

namespace quorvel::update {

inline constexpr std::uint64_t MAX_ARCHIVE_ENTRIES = 200000;
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 21474836480ULL;

// The name rule: backslashes as "/", empty and "." segments dropped;
// absolute names, "..", ":" and names with no segment left are refused.
std::vector<std::string> safe_archive_name(const std::string& name);

fs::path extract_windows(const fs::path& archive, const fs::path& target, const std::string& version,
                         const ProgressFn& progress);
// Returns the manifest hash (SHA-256 of the signed manifest's bytes).
std::string verify_package(const fs::path& package_root, const json& release, const ProgressFn& progress);

// The canonical form of a JSON text (keys sorted, no blanks, integers kept
// exact whatever their size). Throws ContentError for text that is not JSON.
std::string json_canonical(const std::string& json_text);

// The release public key of the installation: install/update-signing-key.pem.
fs::path signing_key_path();

struct ExtractLimits {
  std::uint64_t entries = MAX_ARCHIVE_ENTRIES;
  std::uint64_t unpacked_bytes = MAX_UNPACKED_BYTES;
};

namespace detail {
fs::path extract_with_limits(const fs::path& archive, const fs::path& target, const std::string& version,
                             const ProgressFn& progress, const ExtractLimits& limits);
}  // namespace detail

}  // namespace quorvel::update
