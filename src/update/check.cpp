/*
 * Answers whether a newer release is offered and keeps that answer in check.json.
 * check_update_daily first tries to start the clean-up under the channel's ApplyLock, then hands
 * over to run_update_check, which takes check.lock, decides from the stored next_check_at whether
 * the feed is to be asked, and writes the outcome back. Readers go through read_last_check, which
 * works out "available" anew against the running version instead of believing the file. Storage
 * failures of a check come back as an answer from update_storage_error, not as an exception.
 */
#include "update/check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "config/paths.hpp"
#include "config/version.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "update/apply_lock.hpp"
#include "update/errors.hpp"
#include "update/state_reader.hpp"
#include "update/feed.hpp"
#include "update/stage.hpp"
#include "update/tasks.hpp"

namespace quorvel::update {

namespace {

// Starts with a space because update_storage_error appends it directly to the cause.
constexpr const char* REPAIR_SENTENCE =
    " Execute novamente o instalador do Quorvel APS como Administrador para reparar a instalação.";

std::string installed() { return std::string(config::APP_VERSION); }

bool packaged() { return config::paths().packaged_app_dir.has_value(); }

// A stored version may be absent, null, a non-string or unreadable text. Empty values give false,
// other non-strings are compared by their JSON text, and a version that version_newer refuses
// counts as not newer, so a bad record cannot break the panel.
bool valid_newer(const json& latest) {
  if (!quorvel::json::truthy(latest)) return false;
  try {
    const std::string text = latest.is_string() ? latest.get<std::string>() : quorvel::json::dumps(latest);
    return version_newer(text, installed());
  } catch (const UpdateError&) {
    return false;
  }
}

}  // namespace

json check_update() {
  if (!packaged()) {
    return json{{"enabled", false},
                {"status", "unavailable"},
                {"installed_version", installed()},
                {"message", "Canal de atualização indisponível: esta instalação executa o código fonte, sem pacote dist."}};
  }
  // Only the parsed release matters here; the raw document is for download_update, which stores it
  // beside the package.
  auto [release, raw] = fetch_offer();
  (void)raw;
  if (!release) {
    return json{{"enabled", true},
                {"installed_version", installed()},
                {"available", false},
                {"message", "Nenhum pacote foi publicado para esta plataforma."}};
  }
  const bool available = version_newer((*release)["version"].get<std::string>(), installed());
  return json{{"enabled", true},          {"installed_version", installed()}, {"available", available},
              {"latest_version", (*release)["version"]}, {"platform", (*release)["platform"]},
              {"size", (*release)["size"]}};
}

json read_last_check(bool report_storage_errors) {
  json record;
  try {
    record = read_update_json(stage_root() / "check.json");
  } catch (const std::system_error& e) {
    // A missing file is the normal state before the first check, so it gives {} even to a caller
    // that asked for storage errors.
    if (is_not_found(e) || !report_storage_errors) return json::object();
    throw;
  } catch (const UpdateError&) {
    if (!report_storage_errors) return json::object();
    throw;
  } catch (const ContentError&) {
    // Damaged content counts as no record in both modes. run_update_check then finds no
    // next_check_at, asks the feed and replaces the file.
    return json::object();
  }
  if (!record.is_object()) return json::object();
  if (record.contains("message") && record["message"].is_string()) {
    record["message"] = repair_update_text(record["message"].get<std::string>());
  }
  // The stored flag dates from the version that wrote it. After an update from 1.0 to 1.1, a
  // record with latest_version 1.1 is compared with 1.1, not 1.0.
  record["available"] = record.contains("latest_version") && valid_newer(record["latest_version"]);
  return record;
}

bool cached_update_available() {
  if (!packaged()) return false;
  const json record = read_last_check(false);
  // Both conditions count: a failed check keeps the last known latest_version, so "available" may
  // be true in a record whose status is "error", and the panel then gets false.
  return record.value("status", json()) == json("ok") && record.value("available", json()) == json(true);
}

// Errs towards checking: a state that is no object, a missing next_check_at or an unreadable date
// are all due. The limit itself is due as well: with next_check_at at 10:00, 09:59 gives false and
// 10:00 gives true.
bool check_is_due(const json& state, std::chrono::system_clock::time_point now) {
  if (!state.is_object() || !state.contains("next_check_at")) return true;
  const json& v = state["next_check_at"];
  const std::string text = v.is_string() ? v.get<std::string>() : quorvel::json::dumps(v);
  auto when = parse_timestamp(text);
  if (!when) return true;
  return *when <= now;
}

json update_storage_error(const std::exception& error) {
  std::string cause = "Não foi possível acessar ou gravar a pasta protegida de atualização.";
  // Only the channel's own refusal is shown as written; a file error keeps the general sentence,
  // so its path does not reach the answer.
  if (dynamic_cast<const UpdateError*>(&error)) {
    cause = repair_update_text(error.what());
    const auto b = cause.find_first_not_of(" \t\r\n");
    const auto e = cause.find_last_not_of(" \t\r\n");
    cause = b == std::string::npos ? "" : cause.substr(b, e - b + 1);
  }
  return json{{"enabled", true},
              {"installed_version", installed()},
              {"available", false},
              {"status", "error"},
              {"error_code", "update_storage_unavailable"},
              {"message", cause + REPAIR_SENTENCE}};
}

CheckFileLock::CheckFileLock() {
  const fs::path stage = stage_root();
  fs::create_directories(stage);
  const fs::path path = stage / "check.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path.string());
  // Makes sure the byte to be locked exists: an empty file gets one zero byte, and later openers
  // find it there.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end == 0) {
    const char zero = 0;
    if (::write(fd_, &zero, 1) != 1) {
      // The destructor does not run for a constructor that throws, so the descriptor is closed by
      // hand, with errno saved first because close may change it.
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::system_error(err, std::generic_category(), path.string());
    }
  }
  // The braces zero l_pid, which Linux requires for F_OFD_SETLK. Such a lock belongs to the open
  // file description, so a second CheckFileLock in this process conflicts too, which an ordinary
  // per-process fcntl lock would not do.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  acquired_ = ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
}

// May be called more than once: after the first call fd_ is -1 and nothing happens. An unlock
// error is kept until the descriptor is closed and the fields are reset, so throwing leaks
// nothing.
void CheckFileLock::release() {
  if (fd_ < 0) return;
  int err = 0;
  if (acquired_) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    if (::fcntl(fd_, F_OFD_SETLK, &lock) != 0) err = errno;
  }
  ::close(fd_);
  fd_ = -1;
  acquired_ = false;
  if (err) throw std::system_error(err, std::generic_category(), "check.lock");
}

CheckFileLock::~CheckFileLock() {
  try {
    release();
  } catch (...) {
  }
}

// Each ordinary path calls guard.release() itself, so a failed unlock becomes the storage-error
// answer; the destructor would swallow it.
json run_update_check(bool force) {
  if (!packaged()) return check_update();
  try {
    CheckFileLock guard;
    if (!guard.acquired()) {
      // Another holder is checking now. Its predecessor's record is returned rather than waiting,
      // and the "checking" answer is given only when no record exists yet.
      json stored = read_last_check(true);
      guard.release();
      if (!stored.empty()) return stored;
      return json{{"status", "checking"}, {"message", "Outra verificação já está em andamento."}};
    }
    // Read under the lock, so the decision and the later write rest on the same record.
    const json previous = read_last_check(true);
    // Taken before the feed is asked, so both intervals count from the start of the check: one
    // begun at 10:00 that succeeds is next due at 10:00 the following day, one that fails at
    // 11:00.
    const auto now = std::chrono::system_clock::now();
    if (!force && !check_is_due(previous, now)) {
      guard.release();
      return previous;
    }
    json record;
    try {
      record = check_update();
      record["status"] = "ok";
      record["checked_at"] = format_timestamp(now);
      record["next_check_at"] = format_timestamp(now + CHECK_INTERVAL);
    } catch (const std::exception& e) {
      // Only refusals and file errors become an "error" record. Other exceptions pass the outer
      // handlers as well and leave check.json unchanged, while the guard's destructor frees the
      // lock.
      if (!dynamic_cast<const UpdateError*>(&e) && !dynamic_cast<const std::system_error*>(&e)) throw;
      record = json::object();
      // Carries the last known offer over a failed check, so a passing fault does not erase it.
      for (const char* key : {"latest_version", "platform", "size"}) {
        if (previous.contains(key)) record[key] = previous[key];
      }
      // A file error reaches the record in the channel's words; its path and
      // the system's text go to the log.
      log_operation_failure(e, "Falha ao verificar atualizacoes");
      record["status"] = "error";
      record["message"] = repair_update_text(administrator_text(e).value_or(UNEXPECTED_FAILURE));
      record["checked_at"] = format_timestamp(now);
      record["next_check_at"] = format_timestamp(now + CHECK_RETRY_INTERVAL);
    }
    write_json_atomic(stage_root() / "check.json", record);
    // Read back instead of returning `record`, so the caller gets the same repaired and recomputed
    // form as later readers.
    json stored = read_last_check(true);
    guard.release();
    return stored;
  } catch (const UpdateError& e) {
    return update_storage_error(e);
  } catch (const std::system_error& e) {
    return update_storage_error(e);
  }
}

namespace {

// A clean-up that could not be started is told on the update channel's log;
// the check runs all the same.
void cleanup_failed(const std::exception& e) {
  log::channel("app.update_channel")->error("Falha ao iniciar a limpeza automatica das atualizacoes: {}",
                                            log::safe(e.what()));
}

}  // namespace

std::optional<json> check_update_daily() {
  if (!packaged()) return std::nullopt;
  try {
    // The clean-up never runs while a download or an apply does.
    ApplyLock quiet = ApplyLock::try_take();
    const json state = read_application_state(false);
    const json status = state.value("status", json());
    // The status is consulted besides the lock, because the lock tells only of an operation that
    // holds it at this moment.
    if (status != json("downloading") && status != json("applying")) schedule_windows_cleanup();
  } catch (const UpdateError& e) {
    // UpdateError carries no code, so the refusal is recognised by its exact text. A busy channel
    // is no clean-up failure and is not logged as one.
    if (std::string(e.what()) == OPERATION_RUNNING) return run_update_check(false);
    cleanup_failed(e);
  } catch (const std::system_error& e) {
    cleanup_failed(e);
  } catch (const ContentError& e) {
    cleanup_failed(e);
  } catch (const ChildProcessError& e) {
    cleanup_failed(e);
  } catch (const ChildTimeout& e) {
    cleanup_failed(e);
  }
  // `quiet` ended with the try block, so the feed is asked without keeping a download or an apply
  // out.
  return run_update_check(false);
}

}  // namespace quorvel::update
