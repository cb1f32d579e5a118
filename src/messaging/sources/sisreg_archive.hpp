// The raw SISREG page archive: when QUORVEL_WHATSAPP_SISREG_SAVE_RAW_JSON is
// on, each complete answer of a detection run is kept as one owner-only file
// under <runtime>/sisreg-json, and files older than the retention are
// removed at the start of each run. Nothing reads them back.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::messaging {

std::filesystem::path sisreg_archive_dir();
// Never fails: a failure is logged and the page is not kept.
void _save_sisreg_json(const std::string& integration_name, const std::string& payload, long long page);
void _prune_sisreg_json();

namespace detail {
// "sisreg_<integration>_page_<n>_<ms>.json".
std::string sisreg_archive_name(const std::string& integration_name, long long page, long long epoch_ms);
}  // namespace detail

}  // namespace quorvel::messaging
