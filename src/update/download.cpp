/*
 * Brings a release package into the stage folder and proves it again before an apply.
 * download_update holds the ApplyLock, asks for a fresh offer, lets download_release stream the
 * package through a temporary file, then stores the feed document and marks the state "ready".
 * start_download runs the same work on a detached thread and counts it, so wait_for_download_end
 * can wait for its end at shutdown. verified_staged_release trusts nothing kept from the download:
 * it starts again from the two stored files.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "config/paths.hpp"
#include "config/version.hpp"
#include "db/wait_bound.hpp"
#include "platform/http_client.hpp"
#include "platform/signature.hpp"
#include "update/apply_lock.hpp"
#include "update/errors.hpp"
#include "update/feed.hpp"
#include "update/state_reader.hpp"

namespace quorvel::update {

namespace {

constexpr std::size_t CHUNK = 1 << 20;

// Temporary file next to the destination, so the final rename stays within one folder. It is
// removed when the object ends; after a successful rename the name no longer exists and the
// removal does nothing.
class PartialFile {
public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    close();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // Can be repeated: once open it returns at once, so write() and the status callback may both
  // call it without truncating what is already there.
  void open() {
    if (fd_ >= 0) return;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path_.string());
  }
  // One ::write may take less than asked, so the loop goes on from where it stopped: if 400000 of
  // 1048576 bytes are taken, the next call offers the other 648576. A signal (EINTR) only repeats
  // the call.
  void write(std::string_view data) {
    open();
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), path_.string());
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void close() {
    if (fd_ >= 0) {
      const int rc = ::close(fd_);
      // Cleared before the result is looked at, so a failed close is not repeated on a descriptor
      // number that may already belong to another file.
      fd_ = -1;
      if (rc != 0) throw std::system_error(errno, std::generic_category(), path_.string());
    }
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
  int fd_ = -1;
};

std::string installed() { return std::string(config::APP_VERSION); }

// Stores the bytes exactly as received, since verified_staged_release passes them to verify_feed
// again. The stream is closed before the last test so that a failed flush is seen; EIO stands in
// when the stream left errno at zero.
void write_raw(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), path.string());
}

}  // namespace

void download_release(const json& release, const fs::path& destination, const ProgressFn& progress) {
  PartialFile partial(destination.parent_path() / (destination.filename().string() + "." + random_hex(8) + ".part"));
  const std::int64_t size = release["size"].get<std::int64_t>();
  signature::Sha256Stream sha;
  std::int64_t count = 0;
  long status = 0;
  std::optional<std::string> failure;  // a refusal raised inside the transfer

  http_client::Request request;
  request.method = "GET";
  request.url = release["url"].get<std::string>();
  request.headers = {{"User-Agent", user_agent()}};
  // Size and SHA-256 are taken over the bytes as sent, so nothing may be decoded on the way.
  request.decompress = false;
  request.connect_timeout = PACKAGE_NETWORK_WAIT;
  request.stall_timeout = PACKAGE_NETWORK_WAIT;
  request.timeout = PACKAGE_TRANSFER_MOST;
  request.cut_at_stop = true;  // no asker holds it: the stop ends it all the same
  // Leaves 2 MiB above the archive limit, so that the count in on_body can refuse first, with its
  // own message.
  request.max_response_bytes = static_cast<std::size_t>(MAX_ARCHIVE_BYTES) + (1u << 21);
  // The file is created only for a 200; any other answer leaves nothing on disk.
  request.on_status = [&](long code) {
    status = code;
    if (code == 200) partial.open();
  };
  std::size_t dropped = 0;
  request.on_body = [&](std::string_view piece) {
    if (status != 200) {  // an answer we do not take: read a little of it for its headers' sake
      dropped += piece.size();
      return dropped <= CHUNK;
    }
    while (!piece.empty()) {
      const std::string_view chunk = piece.substr(0, CHUNK);
      piece.remove_prefix(chunk.size());
      // Counted before hashing and writing, so the chunk that goes over is never stored. With a
      // declared size of 1500000, a first chunk of 1048576 passes and a second equal one makes
      // 2097152 and is refused.
      count += static_cast<std::int64_t>(chunk.size());
      if (count > size || count > MAX_ARCHIVE_BYTES) {
        failure = "Pacote excedeu o tamanho informado pelo site.";
        return false;
      }
      sha.update(chunk);
      partial.write(chunk);
      if (progress) progress(count, size);
    }
    return true;
  };
  http_client::Response response;
  try {
    response = http_client::send(request);
  } catch (const http_client::Error&) {
    // Stopping from on_body can surface as a client error; the refusal noted there is the real
    // reason and goes first.
    if (failure) throw UpdateError(*failure);
    // A known status other than 200 falls through to the status checks below, which name it. A
    // transfer that broke after a 200, or before any status, is rethrown as it is.
    if (status != 0 && status != 200) {
      // The transfer was stopped at the first body byte of an answer we do not take.
    } else {
      throw;
    }
  }
  if (failure) throw UpdateError(*failure);
  if (auto refusal = redirect_refusal(status ? status : response.status, response.header("location"))) {
    throw UpdateError(*refusal);
  }
  // The status seen by the callback is preferred, because `response` stays empty when send threw.
  const long final_status = status ? status : response.status;
  if (final_status < 200 || final_status > 299) {
    throw HttpStatusError(final_status, "O servidor de atualizações respondeu HTTP " + std::to_string(final_status) + " ao download.");
  }
  // Success codes other than 200 do not bring the whole package: 206, for one, is only a part.
  // They end as a refusal, while 404 or 500 ended above as HttpStatusError.
  if (final_status != 200) throw UpdateError("Download respondeu HTTP " + std::to_string(final_status) + ".");
  // Creates the file if no body piece arrived. Closing before the comparison and the rename lets a
  // late write error stop the download.
  partial.open();
  partial.close();
  if (count != size || sha.hex() != release["sha256"].get<std::string>()) {
    throw UpdateError("O arquivo baixado não corresponde ao pacote informado pelo site.");
  }
  // The destination changes only here, in one step and after both checks; until then an earlier
  // package stays as it was.
  if (::rename(partial.path().c_str(), destination.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), destination.string());
  }
}

json download_update() {
  if (!config::paths().packaged_app_dir) {
    throw UpdateError("Este servidor executa o código fonte; atualizações pelo dist estão desativadas.");
  }
  // Taken before the feed is asked, so a second request is refused without touching the network or
  // the recorded state.
  ApplyLock busy = ApplyLock::try_take();
  // The feed's read and the package's transfer within their own limits,
  // not the asking request's bound.
  const db::OutsideWaitBound calls(feed_read_bound() + PACKAGE_TRANSFER_MOST);
  auto [release, raw] = fetch_offer();
  if (!release || !version_newer((*release)["version"].get<std::string>(), installed())) {
    throw UpdateError("Não há versão nova para baixar.");
  }
  const fs::path stage = stage_root();
  const json estimate = read_estimate();
  const std::string version = (*release)["version"].get<std::string>();
  const std::string started = timestamp_now();
  json details = json::object();
  details["operation_id"] = random_hex(12);
  details["started_at"] = started;
  details["phase"] = "download";
  details["phase_started_at"] = started;
  details["progress"] = json{{"completed", 0}, {"total", (*release)["size"]}, {"unit", "bytes"}};
  // From here the state says "downloading", so every later failure has to pass the handler below,
  // which replaces it with "failed". The refusals above leave the earlier state alone.
  set_state("downloading", "Baixando pacote oficial.", version, details);
  try {
    // Package first, feed document second. If the work stops between them, a new package lies
    // beside an older document, and verified_staged_release refuses the pair when size or hash
    // differ.
    download_release(*release, stage / "package.archive", progress_callback("download", "Baixando pacote oficial."));
    write_raw(stage / "channel.json", raw);
    set_state("ready", "Pacote baixado; a assinatura será conferida antes da instalação.", version, estimate);
    json result = json::object();
    result["status"] = "ready";
    result["version"] = version;
    result["size"] = (*release)["size"];
    for (auto it = estimate.begin(); it != estimate.end(); ++it) result[it.key()] = it.value();
    return result;
  } catch (const std::exception& e) {
    log_operation_failure(e, "Falha ao baixar a atualizacao");
    set_state("failed", administrator_text(e).value_or(UNEXPECTED_FAILURE), version);
    throw;
  }
}

namespace {

// The downloads running apart from their requests.
std::mutex g_apart_lock;
std::condition_variable g_apart_ended;
// Guarded by g_apart_lock: raised before a thread starts, lowered as its last step.
int g_apart = 0;

}  // namespace

// The count goes up before the thread exists, so a wait that begins right after this call already
// sees the download.
std::shared_future<json> start_download() {
  auto result = std::make_shared<std::promise<json>>();
  std::shared_future<json> answer = result->get_future().share();
  {
    std::lock_guard<std::mutex> g(g_apart_lock);
    ++g_apart;
  }
  try {
    // The whole of download_update runs on this one thread, as ApplyLock needs: its mutex and its
    // per-thread depth must be given back by the thread that took them. The promise is shared
    // because the thread may outlive the caller.
    std::thread([result] {
      try {
        result->set_value(download_update());
      } catch (...) {
        result->set_exception(std::current_exception());
      }
      // Lowered only after the result is set, so whoever sees zero knows that the final state has
      // been written.
      std::lock_guard<std::mutex> g(g_apart_lock);
      --g_apart;
      g_apart_ended.notify_all();
    }).detach();
  } catch (...) {
    // No thread was started, so nobody else would lower the count and later waits would run to
    // their limit.
    std::lock_guard<std::mutex> g(g_apart_lock);
    --g_apart;
    throw;
  }
  return answer;
}

// The condition is tested before sleeping, so with no download running it returns true at once. At
// the limit it returns what the condition says then.
bool wait_for_download_end(std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> g(g_apart_lock);
  return g_apart_ended.wait_for(g, most, [] { return g_apart == 0; });
}

StagedRelease verified_staged_release(const ProgressFn& progress) {
  const fs::path stage = stage_root();
  std::ifstream in(stage / "channel.json", std::ios::binary);
  if (!in) {
    throw_file_error(std::make_error_code(std::errc::no_such_file_or_directory), (stage / "channel.json").string(),
                     "Nenhum pacote baixado: o registro do download (channel.json) não está na pasta de atualização.");
  }
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto release = verify_feed(raw, platform_key());
  // Compared again because the installation may have been updated since the download.
  if (!release || !version_newer((*release)["version"].get<std::string>(), installed())) {
    throw UpdateError("Pacote preparado não é mais recente que a instalação.");
  }
  const fs::path archive = stage / "package.archive";
  std::error_code ec;
  const std::int64_t size = (*release)["size"].get<std::int64_t>();
  // The cheap size test comes before hashing the whole file. If file_size fails, its error value
  // becomes -1 and differs from the declared size.
  if (!fs::is_regular_file(archive, ec) || static_cast<std::int64_t>(fs::file_size(archive, ec)) != size || ec) {
    throw UpdateError("Pacote preparado está ausente ou incompleto.");
  }
  std::string digest;
  bool reporting = false;  // a failure of the progress record is not one of reading the package
  try {
    digest = signature::sha256_file_hex(archive.string(), CHUNK, [&](std::uint64_t done) {
      if (!progress) return;
      reporting = true;
      progress(static_cast<std::int64_t>(done), size);
      reporting = false;
    });
  } catch (const std::system_error& e) {
    // If the callback throws, the line that resets `reporting` is not reached. The flag is then
    // still true and the error goes on unchanged, instead of being told as a failure to read the
    // package.
    if (reporting) throw;
    rethrow_as_file_error(e, "Falha ao ler o pacote baixado: " + file_error_cause(e.code()) + ".");
  }
  if (digest != (*release)["sha256"].get<std::string>()) throw UpdateError("Pacote preparado foi alterado.");
  return StagedRelease{*release, archive, stage};
}

}  // namespace quorvel::update
