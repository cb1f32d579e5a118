// Pieces of the update channel tests: ZIP archives written byte by byte
// (so every field can lie), signed release packages under a test key, a
// recording stand-in for the Windows Task Scheduler, a loopback release
// server, and a packaged installation with its stage folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/paths.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "support/pg_test.hpp"
#include "update/tasks.hpp"

namespace quorvel::testing {

using ujson = nlohmann::ordered_json;

// --- ZIP archives ---------------------------------------------------------------
struct ZipItem {
  std::string name;
  std::string data;
  bool deflate = false;
  std::uint16_t flags = 0x0800;                // UTF-8 names
  std::uint16_t made_by = (3 << 8) | 20;       // Unix
  std::uint32_t external = 0100644u << 16;     // a plain file
  std::optional<std::uint32_t> crc;            // a lie about the CRC-32
  std::optional<std::uint32_t> declared_size;  // a lie about the size
  static ZipItem folder(const std::string& name) {
    ZipItem i;
    i.name = name;
    i.external = 040755u << 16;
    return i;
  }
};
std::string build_zip(const std::vector<ZipItem>& items);

// --- Signing -------------------------------------------------------------------
class TestKey {
public:
  explicit TestKey(int bits = 2048);
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  std::string public_pem() const;
  // RSA-PSS/SHA-256 with the given salt length (-1: the largest the key allows).
  std::string sign(const std::string& message, int salt_length = -1) const;

private:
  void* key_ = nullptr;
};

std::string sha256_hex(const std::string& data);
std::string base64(const std::string& data);

// A release package: files under the root folder, a main manifest, a signed
// manifest listing every file and its signature.
struct PackageOptions {
  std::string version = "7.2.0";
  std::map<std::string, std::string> files;  // path below the root -> content
  std::vector<std::string> unlisted;         // files of `files` left out of the signed list
  std::function<void(ujson& signed_manifest)> edit_signed;  // after the list is made, before signing
  int salt_length = -1;
  bool sign_other_bytes = false;  // sign a different manifest than the one shipped
};
// The files an installable package needs (manifest.json is written by the builder).
std::map<std::string, std::string> minimal_release_files();
std::string build_package(const TestKey& key, const PackageOptions& options);

// --- Task Scheduler stand-in -----------------------------------------------------
class RecordingTaskPort : public update::TaskPort {
public:
  update::CommandResult run(const std::vector<std::string>& argv, std::chrono::seconds timeout) override;
  std::vector<std::vector<std::string>> calls() const;
  // Answers: by default exit 0 with no output; `answer` decides otherwise.
  std::function<update::CommandResult(const std::vector<std::string>&)> answer;

private:
  mutable std::mutex m_;
  std::vector<std::vector<std::string>> calls_;
};

// --- Release server ---------------------------------------------------------------
// An answer sent steadily, as a release server far away sends it: its body in
// `pieces` parts `pause` apart. What it tells as it goes: the parts sent, and
// whether its client left before the end or it ended whole.
struct SteadySend {
  std::atomic<int> sent{0};
  std::atomic<bool> client_left{false};
  std::atomic<bool> whole{false};
};
http::Response steady_answer(const std::string& body, int pieces, std::chrono::milliseconds pause,
                             std::shared_ptr<SteadySend> seen, const std::string& content_type);

struct ReleaseServer {
  ReleaseServer();
  ~ReleaseServer();
  std::string base() const;
  // The feed answer (status and body) and the package bytes served at the
  // download endpoint; `download` overrides the whole download answer.
  void publish(const std::string& version, const std::string& package);
  void set_feed(int status, const std::string& body, std::map<std::string, std::string> headers = {});
  std::function<http::Response(http::Request&)> download;
  // Overrides the whole feed answer when set.
  std::function<http::Response(http::Request&)> feed;
  int feed_requests() const;
  int download_requests() const;
  std::string feed_body_for(const std::string& version, const std::string& package) const;

private:
  mutable std::mutex m_;
  int feed_status_ = 404;
  std::string feed_body_;
  std::map<std::string, std::string> feed_headers_;
  std::string package_;
  int feeds_ = 0, downloads_ = 0;
  std::unique_ptr<http::Server> server_;
};

// --- A packaged installation -------------------------------------------------------
class UpdateWorld {
public:
  // `packaged`: whether the program runs from the packaged layout.
  explicit UpdateWorld(bool packaged = true, bool with_stage = true);
  ~UpdateWorld();
  const std::filesystem::path& stage() const { return stage_; }
  const std::filesystem::path& release_root() const { return release_root_; }
  ReleaseServer& server() { return *server_; }
  RecordingTaskPort& tasks() { return *tasks_; }
  TestKey& key() { return *key_; }
  ujson state() const;  // state.json as stored
  void write_state(const ujson& record) const;

private:
  TempDir dir_;
  std::filesystem::path stage_, release_root_;
  config::Paths previous_;
  std::unique_ptr<ReleaseServer> server_;
  std::unique_ptr<ScopedEnv> program_data_, server_url_;
  std::shared_ptr<RecordingTaskPort> tasks_;
  std::unique_ptr<TestKey> key_;
};

}  // namespace quorvel::testing
