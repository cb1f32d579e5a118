// Logos and icons: where uploaded and packaged images are looked up, and the
// URL a page writes to fetch one. Paths never leave their folder (compared by
// path components after resolution); nothing is cached.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::web {

inline constexpr std::string_view RUNTIME_ASSET_BASE_PATH = "/home/runtime-assets";
inline constexpr std::string_view DEFAULT_IMAGE = "quorvel.ico";

// ".png", ".jpg", ".jpeg", ".ico".
const std::set<std::string>& ALLOWED_LOGO_SUFFIXES();

// RUNTIME_DIR/uploads and RUNTIME_DIR/uploads/logos.
std::filesystem::path runtime_uploads_dir();
std::filesystem::path runtime_logo_dir();
// PUBLIC_DIR/img.
std::filesystem::path public_image_dir();

// The bare file name of any value: null, false and empty values give "";
// backslashes count as slashes; the last component, trimmed.
std::string safe_asset_name(const nlohmann::ordered_json& value);
std::string safe_asset_name(std::string_view value);
inline std::string safe_asset_name(const std::string& value) { return safe_asset_name(std::string_view(value)); }
inline std::string safe_asset_name(const char* value) { return safe_asset_name(std::string_view(value ? value : "")); }

// An absolute, resolved path inside the logo folder (resp. the packaged img
// folder), or none. Neither the suffix nor the existence is tested.
std::optional<std::filesystem::path> runtime_logo_path(const nlohmann::ordered_json& filename);
std::optional<std::filesystem::path> public_image_path(const nlohmann::ordered_json& filename);

bool image_asset_exists(const nlohmann::ordered_json& filename);

// The URL of an uploaded image (with a version query from its modification
// time) or of the packaged one under ASSET_BASE_PATH + "/img/".
std::string image_url(const nlohmann::ordered_json& filename,
                      const nlohmann::ordered_json& fallback = std::string(DEFAULT_IMAGE));

// --- helpers shared with the static asset layer ---------------------------------

// The last dot-suffix of the last component, lower-cased ("" for none or a
// name that is a dot-suffix alone).
std::string suffix_of(std::string_view name);
// Joins `relative` to `folder`, resolves both (".." and symbolic links; the
// file need not exist) and answers the result only when it lies inside the
// resolved folder (the folder itself counts), compared by components.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& folder,
                                                    const std::filesystem::path& relative);
// Modification time in nanoseconds since the epoch, or none.
std::optional<long long> mtime_ns(const std::filesystem::path& path);

}  // namespace quorvel::web
