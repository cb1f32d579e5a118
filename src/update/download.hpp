// The package download into the stage folder (package.archive beside the
// exact feed document channel.json) and the staged pair read back and
// hashed again before an apply.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <tuple>

#include <nlohmann/json.hpp>

#include "update/stage.hpp"

namespace quorvel::update {

// The package's transfer: 60 s to connecting and to each read, so a transfer
// that keeps receiving is never cut short; the whole of it within 72 h.
inline constexpr std::chrono::seconds PACKAGE_NETWORK_WAIT{60};
inline constexpr std::chrono::hours PACKAGE_TRANSFER_MOST{72};

// The administrator's download: a fresh feed, then the package. Its calls
// keep their own limits whatever the bound of the request that asks for it.
json download_update();
// download_update on a thread of its own, apart from the request that asks
// for it: it runs to its end (its state written as it goes) whether or not
// its asker still waits (a browser that reloads or leaves the updates page
// follows it there), and the web's stop ends its transfer as it ends a
// request's calls (http_client::cut_calls_under_way). Gives its result, or
// its failure, to whoever waits for it.
std::shared_future<json> start_download();
// Waits, at most `most`, for a download started apart to have written its end
// (the web's stop, once its transfer is cut); false when one still runs.
inline constexpr std::chrono::seconds DOWNLOAD_END_WAIT{5};
bool wait_for_download_end(std::chrono::milliseconds most);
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
