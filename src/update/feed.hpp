// The release feed: where it is, how it is read (no redirects, a hard size
// bound) and how it is judged, and how versions are written and compared.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"

namespace quorvel::update {

using json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_FEED_BYTES = 65536;
// The longest read of the feed, its connect included: a feed that trickles
// is given up with the rest of the check (and 10 s to connecting and to each
// wait for a byte).
inline constexpr std::chrono::seconds FEED_READ_BOUND{60};
inline constexpr std::chrono::seconds FEED_NETWORK_WAIT{10};
// FEED_READ_BOUND, or the bound a test set.
std::chrono::milliseconds feed_read_bound();
inline constexpr std::int64_t MAX_ARCHIVE_BYTES = 8589934592LL;
inline constexpr const char* PLATFORM_WINDOWS_X64 = "windows-x64";
inline constexpr const char* DEFAULT_UPDATE_SERVER_URL = "https://atualizacoes.quorvel.com.br";

// The release server's base address (QUORVEL_V2_UPDATE_SERVER_URL): https,
// or plain http to a loopback host only. UpdateError for anything else.
std::string update_server_url();
std::string feed_url();           // <server>/updates/latest.php
std::string download_endpoint();  // <server>/update-download.php

// "eSUS-Quorvel/<installed version>".
std::string user_agent();

// Three groups of 1 to 5 digits; UpdateError "Versão inválida no canal de atualização." otherwise.
std::array<long, 3> version_tuple(const std::string& value);
// Whether `offered` is strictly newer than `installed` (both must be valid).
bool version_newer(const std::string& offered, const std::string& installed);

// "windows-x64" on an x86-64 processor; UpdateError otherwise.
std::string platform_key();

// The body of a 200 answer, at most `limit` bytes (UpdateError past it, or
// for another 2xx); redirects are refused; other statuses throw
// HttpStatusError; connection failures throw http_client::Error.
std::string read_url(const std::string& url, std::size_t limit);

// The release record for this platform (none when nothing is published) and
// the raw feed bytes.
std::pair<std::optional<json>, std::string> fetch_offer();
// The release record the feed bytes give for `platform_key`, or none.
std::optional<json> verify_feed(const std::string& raw, const std::string& platform_key);
// Judges one release entry and returns the release record.
json validate_release(const json& release, const std::string& platform_key);

// The redirect refusal shared by the feed and the package download, given
// an answer status and its Location header; none when the answer is no redirect.
std::optional<std::string> redirect_refusal(long status, const std::optional<std::string_view>& location);

namespace detail {
// The processor architecture as the system names it (tests replace it).
void set_machine_name(std::optional<std::string> name);
// A feed read bound in place of FEED_READ_BOUND (tests); none restores it.
void set_feed_read_bound(std::optional<std::chrono::milliseconds> bound);
}  // namespace detail

}  // namespace quorvel::update
