// The package download into the stage folder (package.archive beside the
// exact feed document channel.json) and the staged pair read back and
// hashed again before an apply.
#pragma once

#include <filesystem>
#include <tuple>

#include <nlohmann/json.hpp>

#include "update/stage.hpp"

namespace quorvel::update {

json download_update();
// Streams the release's package into `destination` with size and SHA-256
// checks; on failure the destination is untouched and no partial file stays.
void download_release(const json& release, const fs::path& destination, const ProgressFn& progress);
struct StagedRelease {
  json release;
  fs::path archive;
  fs::path stage;
};
StagedRelease verified_staged_release(const ProgressFn& progress);

}  // namespace quorvel::update
