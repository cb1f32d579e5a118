// Version texts of this release, the version of its static assets and the
// default brand texts.
#pragma once

#include <string_view>

namespace quorvel::config {

inline constexpr std::string_view APP_VERSION = "7.1.0";
inline constexpr std::string_view APP_VERSION_LABEL = APP_VERSION;
inline constexpr std::string_view ASSET_VERSION = "quorvel-aps-v2-7.1.0-assets-20270104-nova-leitura";
// Prefix of the static-asset links; callers append their own "/..." part.
inline constexpr std::string_view ASSET_BASE_PATH =
    "/home/assets-v/quorvel-aps-v2-7.1.0-assets-20270104-nova-leitura";
inline constexpr std::string_view BRAND_TITLE_DEFAULT = "Quorvel APS";
inline constexpr std::string_view BRAND_SUBTITLE_DEFAULT = "Inteligência municipal";

static_assert(ASSET_BASE_PATH.substr(0, 15) == "/home/assets-v/" && ASSET_BASE_PATH.substr(15) == ASSET_VERSION,
              "ASSET_BASE_PATH is the asset prefix followed by ASSET_VERSION");

}  // namespace quorvel::config
