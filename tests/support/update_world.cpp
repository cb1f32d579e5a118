/*
 * Builds the whole update channel inside a temporary folder: release archives are assembled byte
 * by byte, signed with a fresh RSA key and offered by a loopback HTTP server. UpdateWorld ties it
 * together by writing a fake installation with the matching public key and pointing the process's
 * paths, environment and task port at it. A test passes the bytes from build_package to
 * ReleaseServer::publish, runs the update code, then looks at the request counters, the recorded
 * commands and state.json. Handlers and test share the server's state under one mutex. The paths
 * and the task port are process-wide, so only one UpdateWorld should live at a time.
 */
#include "support/update_world.hpp"

#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>

#include "update/stale.hpp"

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {

// Appends the low 16 bits, low byte first as ZIP wants them: 0x0102 becomes 02 01. Higher bits are
// dropped silently.
void le16(std::string& o, std::uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& o, std::uint32_t v) {
  le16(o, v & 0xFFFF);
  le16(o, v >> 16);
}

// Negative window bits give a bare deflate stream without the zlib header and trailer, the form a
// ZIP entry holds. The buffer is sized by deflateBound, so a single call with Z_FINISH completes
// the stream; total_out has to be read before deflateEnd.
std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Binary mode keeps line endings exactly as given, on Windows too. Missing parent folders are
// created and an existing file is replaced.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

// Grows two buffers in step: body takes each local header with its payload, directory the matching
// central record. The directory goes after all the bodies, followed by the end record. Names are
// written unchecked, so duplicates and odd paths reach the archive as given.
std::string build_zip(const std::vector<ZipItem>& items) {
  std::string body, directory;
  for (const ZipItem& item : items) {
    const std::string payload = item.deflate ? raw_deflate(item.data) : item.data;
    // The checksum covers the uncompressed data, as ZIP defines it, unless the item supplies its
    // own value.
    const std::uint32_t crc = item.crc.value_or(
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size()))));
    // Only the uncompressed size can be overridden; the compressed size written beside it is
    // always the payload's real length, so a reader can still find the next entry.
    const std::uint32_t size = item.declared_size.value_or(static_cast<std::uint32_t>(item.data.size()));
    // Taken before this item's header is appended, so it is where the header starts. The central
    // record repeats it to lead readers back here.
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    const std::uint16_t method = item.deflate ? 8 : 0;
    body += "PK\x03\x04";
    le16(body, 20);
    le16(body, item.flags);
    le16(body, method);
    le16(body, 0);
    le16(body, 0x21);
    le32(body, crc);
    le32(body, static_cast<std::uint32_t>(payload.size()));
    le32(body, size);
    le16(body, static_cast<std::uint32_t>(item.name.size()));
    le16(body, 0);
    body += item.name;
    body += payload;

    directory += "PK\x01\x02";
    le16(directory, item.made_by);
    le16(directory, 20);
    le16(directory, item.flags);
    le16(directory, method);
    le16(directory, 0);
    le16(directory, 0x21);
    le32(directory, crc);
    le32(directory, static_cast<std::uint32_t>(payload.size()));
    le32(directory, size);
    le16(directory, static_cast<std::uint32_t>(item.name.size()));
    le16(directory, 0);
    le16(directory, 0);
    le16(directory, 0);
    le16(directory, 0);
    le32(directory, item.external);
    le32(directory, offset);
    directory += item.name;
  }
  std::string out = body + directory;
  out += "PK\x05\x06";
  le16(out, 0);
  le16(out, 0);
  // The field has 16 bits, so the count stops at 65535. Without the cap, 70000 items would be
  // written as 4464.
  le16(out, static_cast<std::uint32_t>(std::min<std::size_t>(items.size(), 0xFFFF)));
  le16(out, static_cast<std::uint32_t>(std::min<std::size_t>(items.size(), 0xFFFF)));
  le32(out, static_cast<std::uint32_t>(directory.size()));
  // The directory starts right where the bodies end, so the length of body is also its offset.
  le32(out, static_cast<std::uint32_t>(body.size()));
  le16(out, 0);
  return out;
}

TestKey::TestKey(int bits) {
  key_ = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key_) throw std::runtime_error("RSA key generation failed");
}
TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before the
// BIO is freed.
std::string TestKey::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, static_cast<EVP_PKEY*>(key_));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The padding, the mask digest and the salt length must be set after the init call, which supplies
// pctx, and before the signing. pctx belongs to ctx and is freed with it.
std::string TestKey::sign(const std::string& message, int salt_length) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
  // With SHA-256 and a 2048-bit key the largest salt is 256 - 32 - 2 = 222 bytes.
  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length < 0 ? RSA_PSS_SALTLEN_MAX : salt_length);
  std::size_t len = 0;
  // A null output only asks for the room needed; the second call signs and sets the true length.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("signing failed");
  }
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string sha256_hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += hex[d[i] >> 4], out += hex[d[i] & 15];
  return out;
}

std::string base64(const std::string& data) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 5 bytes of data need 4 * 2 +
  // 1 = 9, and the resize keeps the 8 characters of text.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The program file contains a zero byte, so its length of 12 is given; built from the bare
// literal, the string would end after three bytes.
std::map<std::string, std::string> minimal_release_files() {
  return {{"install/install-windows.ps1", "Write-Output 'install'\r\n"},
          {"install/apply-update-windows.ps1", "param()\r\nWrite-Output 'apply'\r\n"},
          {"app/bin/quorvel-web.dist/quorvel-web.exe", std::string("MZ\x90\x00programa", 12)},
          {"app/templates/panel.html", "<html>painel</html>"}};
}

std::string build_package(const TestKey& key, const PackageOptions& o) {
  const std::string root = "esus-quorvel-" + o.version + "-windows-x64/";
  std::map<std::string, std::string> files = o.files;
  // A manifest.json given by the caller is kept, so a test can ship one that disagrees with the
  // version.
  if (!files.count("manifest.json")) {
    files["manifest.json"] =
        nlohmann::json{{"name", "esus-quorvel-selvan-build"}, {"version", o.version}, {"platform", "windows-x64"}}.dump();
  }
  // The signed list, in the canonical form written by hand: the library's
  // plain json keeps keys sorted and writes no blanks.
  nlohmann::json list = nlohmann::json::array();
  // An unlisted file is missing from the signed list only; the loop that fills the archive still
  // packs it.
  for (const auto& [path, content] : files) {
    if (std::find(o.unlisted.begin(), o.unlisted.end(), path) != o.unlisted.end()) continue;
    list.push_back({{"path", path}, {"size", content.size()}, {"sha256", sha256_hex(content)}});
  }
  ujson signed_manifest = {{"schema", 1}, {"app_version", o.version}, {"platform", "windows-x64"}, {"files", list}};
  // The edit comes before both the canonical text and the signature, so an edited manifest is
  // still correctly signed.
  if (o.edit_signed) o.edit_signed(signed_manifest);
  const std::string canonical = nlohmann::json::parse(signed_manifest.dump()).dump();
  // The file itself is written with blanks and another key order.
  const std::string shipped = signed_manifest.dump(2);
  // One added blank makes a well-formed signature over bytes that differ from the canonical text,
  // while the shipped manifest stays the same.
  const std::string signature = key.sign(o.sign_other_bytes ? canonical + " " : canonical, o.salt_length);
  std::vector<ZipItem> items;
  items.push_back(ZipItem::folder(root));
  for (const auto& [path, content] : files) {
    ZipItem i;
    i.name = root + path;
    i.data = content;
    // Small files are stored and larger ones deflated, so one package has both: of the minimal
    // files, the 12-byte program is stored and the 19-byte page deflated.
    i.deflate = content.size() > 16;
    items.push_back(i);
  }
  ZipItem m;
  m.name = root + "app/config/integrity_manifest.json";
  m.data = shipped;
  m.deflate = true;
  items.push_back(m);
  ZipItem s;
  s.name = root + "app/config/integrity_manifest.sig";
  s.data = base64(signature) + "\r\n";
  items.push_back(s);
  return build_zip(items);
}

update::CommandResult RecordingTaskPort::run(const std::vector<std::string>& argv, std::chrono::seconds) {
  {
    // The lock ends before answer is called, so an answer may itself use calls() without deadlock.
    // The timeout is ignored.
    std::lock_guard lock(m_);
    calls_.push_back(argv);
  }
  if (answer) return answer(argv);
  return {};
}

std::vector<std::vector<std::string>> RecordingTaskPort::calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

ReleaseServer::ReleaseServer() {
  auto app = std::make_shared<http::Application>();
  app->router().add({"GET"}, "/{rest:path}", [this](http::Request& req) {
    if (req.path == "/updates/latest.php") {
      // The lock is released before a custom feed runs, on a copy, so it may be slow or call the
      // server's own methods. The request is counted either way.
      std::unique_lock lock(m_);
      ++feeds_;
      if (feed) {
        auto custom = feed;
        lock.unlock();
        return custom(req);
      }
      http::Response r = http::Response::text(feed_body_, feed_status_);
      r.headers.set("content-type", "application/json");
      for (const auto& [k, v] : feed_headers_) r.headers.set(k, v);
      return r;
    }
    // The query is not looked at: whatever version is asked for, the last published package is
    // sent.
    if (req.path == "/update-download.php") {
      std::function<http::Response(http::Request&)> custom;
      std::string package;
      {
        std::lock_guard lock(m_);
        ++downloads_;
        custom = download;
        package = package_;
      }
      if (custom) return custom(req);
      http::Response r = http::Response::text(package, 200);
      r.headers.set("content-type", "application/octet-stream");
      return r;
    }
    return http::Response::text("nada", 404);
  });
  http::ServeOptions o;
  o.host = "127.0.0.1";
  // Port 0 lets the system pick a free one; base() reads it from the running server.
  o.port = 0;
  o.access_log = false;
  o.io_threads = 2;
  o.worker_threads = 4;
  o.shutdown_timeout = std::chrono::seconds(5);
  server_ = std::make_unique<http::Server>(app, o);
  server_->start();
}

// The route handler uses this object's members, so the server is stopped while they still exist.
ReleaseServer::~ReleaseServer() { server_->stop(); }

http::Response steady_answer(const std::string& body, int pieces, std::chrono::milliseconds pause,
                             std::shared_ptr<SteadySend> seen, const std::string& content_type) {
  return http::Response::streamed(
      [body, pieces, pause, seen](http::BodyWriter& w) {
        // Rounded up, so the body never takes more than `pieces` parts, though it may take fewer:
        // 10 bytes in 4 pieces go as 3, 3, 3, 1, but 5 bytes as 2, 2, 1. `pieces` must be above
        // zero. An empty body sends nothing and counts as whole.
        const std::size_t part = (body.size() + static_cast<std::size_t>(pieces) - 1) / static_cast<std::size_t>(pieces);
        for (std::size_t at = 0; at < body.size(); at += part) {
          if (!w.write(std::string_view(body).substr(at, part))) {
            seen->client_left = true;
            return;
          }
          ++seen->sent;
          // A stop of the server itself ends the answer cut short.
          for (auto waited = std::chrono::milliseconds(0); waited < pause; waited += std::chrono::milliseconds(20)) {
            // Leaves both client_left and whole false, which tells a server stop from the other
            // two endings. The pause is slept in 20 ms steps so that a stop is noticed soon.
            if (w.stop_by()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }
        seen->whole = true;
      },
      content_type);
}

std::string ReleaseServer::base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

// Changes nothing on the server, so a test can describe one package here and serve another.
std::string ReleaseServer::feed_body_for(const std::string& version, const std::string& package) const {
  return ujson{{"schema", 2},
               {"channel", "stable"},
               {"releases",
                {{"windows-x64",
                  {{"version", version},
                   {"url", base() + "/update-download.php?platform=windows-x64&version=" + version},
                   {"sha256", sha256_hex(package)},
                   {"size", package.size()}}}}}}
      .dump();
}

// The body is made before locking, which keeps the hashing of a large package from holding up
// requests. Headers from an earlier set_feed stay, and the feed and download overrides still win.
void ReleaseServer::publish(const std::string& version, const std::string& package) {
  const std::string body = feed_body_for(version, package);
  std::lock_guard lock(m_);
  feed_status_ = 200;
  feed_body_ = body;
  package_ = package;
}

void ReleaseServer::set_feed(int status, const std::string& body, std::map<std::string, std::string> headers) {
  std::lock_guard lock(m_);
  feed_status_ = status;
  feed_body_ = body;
  feed_headers_ = std::move(headers);
}

int ReleaseServer::feed_requests() const {
  std::lock_guard lock(m_);
  return feeds_;
}
int ReleaseServer::download_requests() const {
  std::lock_guard lock(m_);
  return downloads_;
}

// The order matters: the old paths are saved before the override, the key exists before its public
// half is written, and the server runs before its address goes into the environment. The stale
// cache is cleared last, once everything is in place.
UpdateWorld::UpdateWorld(bool packaged, bool with_stage) {
  stage_ = dir_.path() / "ProgramData" / "eSUSQuorvelUpdates";
  release_root_ = dir_.path() / "Quorvel APS";
  fs::create_directories(dir_.path() / "ProgramData");
  if (with_stage) fs::create_directories(stage_);
  fs::create_directories(release_root_ / "app");
  key_ = std::make_unique<TestKey>();
  write_file(release_root_ / "install" / "apply-update-windows.ps1", "\xEF\xBB\xBFparam($PackageRoot)\nWrite-Output 'ok'\n");
  write_file(release_root_ / "install" / "cleanup-update-windows.ps1", "param($InstallDir)\r\n");
  write_file(release_root_ / "install" / "update-signing-key.pem", key_->public_pem());
  previous_ = config::paths();
  config::Paths p = previous_;
  p.packaged_app_dir = packaged ? std::optional<fs::path>(release_root_ / "app") : std::nullopt;
  p.base_dir = release_root_ / "app";
  p.release_root = release_root_;
  config::override_paths(p);
  server_ = std::make_unique<ReleaseServer>();
  program_data_ = std::make_unique<ScopedEnv>("ProgramData", (dir_.path() / "ProgramData").c_str());
  server_url_ = std::make_unique<ScopedEnv>("QUORVEL_V2_UPDATE_SERVER_URL", server_->base().c_str());
  tasks_ = std::make_shared<RecordingTaskPort>();
  update::set_task_port(tasks_);
  update::detail::clear_stale_cache();
}

// After this body the members go in reverse order of declaration: the environment guards before
// the server, and the temporary folder last.
UpdateWorld::~UpdateWorld() {
  update::set_task_port(nullptr);
  update::detail::clear_stale_cache();
  config::override_paths(previous_);
}

// A missing file gives a null value; an empty or malformed one throws from the parser.
ujson UpdateWorld::state() const {
  std::ifstream in(stage_ / "state.json", std::ios::binary);
  if (!in) return ujson();
  return ujson::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// Creates the stage folder when the world was built without one.
void UpdateWorld::write_state(const ujson& record) const { write_file(stage_ / "state.json", record.dump()); }

}  // namespace quorvel::testing
