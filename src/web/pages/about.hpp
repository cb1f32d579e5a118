// The About page's document library and module coverage cards, built from
// the release's manifest docs/notas_tecnicas/manifest.json of the public
// folder, read anew on every call. Nothing here raises to the caller.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// The federal government's web domain accepted for official links.
inline constexpr const char* OFFICIAL_DOMAIN = "gov.br";

std::filesystem::path MANIFEST_PATH();

struct Library {
  std::string html;       // the groups of documents, or a paragraph saying why there are none
  std::string reviewed;   // DD/MM/YYYY or ""
  int count = 0;          // documents listed
};

Library render_document_library();
std::string render_module_coverage();

namespace detail {

// A date for display: "DD/MM/YYYY" from "YYYY-MM-DD" or "YYYYMMDD" text of a
// real date; "" (refused) for anything else.
std::string _display_date(const nlohmann::ordered_json& value);

}  // namespace detail

}  // namespace quorvel::web
