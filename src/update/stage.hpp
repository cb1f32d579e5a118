// The protected stage folder of the update channel, the file primitives used
// on it, the text repair of mis-decoded messages and the update state record
// (state.json) with its two writers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update/errors.hpp"

namespace quorvel::update {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr const char* STAGE_FOLDER_NAME = "eSUSQuorvelUpdates";

// Phases during which the running services stay up.
bool is_preparation_phase(std::string_view phase);
// Phases the installation's helper script writes.
bool is_helper_phase(std::string_view phase);

// The update channel's re-entrant lock: downloads and applies hold it for
// their whole run.
std::recursive_mutex& channel_lock();

// The stage folder: "eSUSQuorvelUpdates" in the folder named by ProgramData.
// Refuses (UpdateError) when ProgramData is unset, the folder is missing or is
// itself a link. Creates nothing.
fs::path stage_root();

// Writes `data` as one line of JSON through a temporary sibling and a rename.
void write_json_atomic(const fs::path& path, const json& data);
// Reads a JSON file: UTF-8 (a leading BOM dropped), else strict Windows-1252,
// else Latin-1. std::system_error for file errors, ContentError for bad JSON.
json read_update_json(const fs::path& path);
// Undoes UTF-8 text that was decoded byte by byte as Windows-1252/Latin-1
// (up to four times over) and drops one leading BOM.
std::string repair_update_text(std::string_view text);

// Current UTC time in the channel's ISO 8601 form ("...+00:00", microseconds
// left out when zero).
std::string timestamp_now();
std::string format_timestamp(std::chrono::system_clock::time_point t);
// An ISO 8601 date and time with an offset ("Z" read as +00:00); none when it
// does not parse or carries no offset.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);
// `value` read by the date-time rule (text only).
std::optional<std::chrono::system_clock::time_point> timestamp_of(const json& value);

// Secure random bytes as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);

// Replaces state.json with {status, message, version, updated_at, details...}.
void set_state(const std::string& status, const std::string& message, const std::string& version = "",
               const json& details = json::object());
// Updates phase, message and progress of a running operation's record.
void report_progress(const std::string& phase, const std::string& message,
                     std::optional<std::int64_t> completed = std::nullopt,
                     std::optional<std::int64_t> total = std::nullopt, const std::string& unit = "bytes");
using ProgressFn = std::function<void(std::int64_t completed, std::int64_t total)>;
// A reporting function that writes at most about twice a second, and always
// the call that reports the phase complete.
ProgressFn progress_callback(const std::string& phase, const std::string& message, const std::string& unit = "bytes");

namespace detail {
// The monotonic clock of the reporting functions, in seconds (tests replace it).
void set_progress_clock(std::function<double()> clock);
}  // namespace detail

}  // namespace quorvel::update
