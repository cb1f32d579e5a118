/*
 * Takes a downloaded release from the archive to a started Windows task. apply_update checks the
 * state record, verifies and extracts the archive, verifies the extracted files and calls
 * schedule_windows, which writes a copy of the installed helper and a wrapper script to the stage
 * folder and starts the task. The work then goes on outside this call, so a normal return reports
 * an update under way, not a finished one. The operation_id tells whether the record still belongs
 * to this run.
 */
#include "update/apply.hpp"

#include <fstream>
#include <sstream>

#include "config/paths.hpp"
#include "platform/utf8.hpp"
#include "update/apply_lock.hpp"
#include "update/download.hpp"
#include "update/errors.hpp"
#include "update/feed.hpp"
#include "update/package.hpp"
#include "update/state_reader.hpp"
#include "update/tasks.hpp"

namespace quorvel::update {

namespace {

// Windows PowerShell reads a script without this mark in the system's ANSI code page, which would
// garble the accented message and any accented path.
constexpr const char* BOM = "\xEF\xBB\xBF";

// Text with every line end written as CR LF.
std::string crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // Takes an existing CR LF as one line end, so text already in that form comes out unchanged.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes a script of the stage folder, told by its name when it fails.
void write_bytes(const fs::path& path, const std::string& bytes) {
  const auto failed = [&] {
    const std::error_code code(errno ? errno : EIO, std::generic_category());
    throw_file_error(code, path.string(),
                     "Falha ao gravar " + path.filename().string() + " na pasta de atualização: " +
                         file_error_cause(code) + ".");
  };
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) failed();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, because buffered bytes may reach the disk only then and a full disk would
  // otherwise go unnoticed.
  if (!out) failed();
}

std::string read_helper(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::error_code code(errno ? errno : EIO, std::generic_category());
    throw_file_error(code, path.string(),
                     "Falha ao ler o auxiliar de atualização da instalação: " + file_error_cause(code) + ".");
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string text_of(const json& record, const char* key) {
  return record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
}

}  // namespace

// The script runs the helper and, in the finally block, reads the state file. If the status is not
// installed, rolled_back or failed, it records a failure, so a helper that dies midway does not
// leave the operation open. The inner catch swallows errors of that check, so the task is still
// deleted afterwards. The values pass through ps_quote because they become PowerShell source.
std::string wrapper_script(const fs::path& helper, const fs::path& package_root, const fs::path& install_root,
                           const fs::path& stage, const std::string& version, const std::string& operation_id,
                           const std::string& started_at, const std::string& manifest_sha256) {
  const auto Q = [](const std::string& s) { return ps_quote(s); };
  const std::string state = (stage / "state.json").string();
  // Lies in the same folder as state.json, so the final move replaces the record with a complete
  // file instead of writing it in place.
  const std::string temporary = (stage / ("state." + operation_id + ".tmp")).string();
  const std::string task = "eSUSQuorvel-Update-" + operation_id;
  const std::vector<std::string> lines = {
      "$ErrorActionPreference = 'Stop'",
      "Start-Sleep -Seconds 2",
      "try {",
      "& " + Q(helper.string()) + " -PackageRoot " + Q(package_root.string()) + " -InstallDir " +
          Q(install_root.string()) + " -StageDir " + Q(stage.string()) + " -Version " + Q(version) +
          " -OperationId " + Q(operation_id) + " -StartedAt " + Q(started_at) + " -ManifestSha256 " +
          Q(manifest_sha256),
      "} finally {",
      "try {",
      "$state = Get-Content -Raw -LiteralPath " + Q(state) + " | ConvertFrom-Json",
      "if ($state.status -notin @('installed','rolled_back','failed')) {",
      "$temporary = " + Q(temporary),
      "@{status='failed';message='O auxiliar da atualização terminou sem registrar o resultado; consulte "
      "apply.log.';version=" +
          Q(version) + ";operation_id=" + Q(operation_id) + ";started_at=" + Q(started_at) +
          ";finished_at=[DateTime]::UtcNow.ToString('o')} | ConvertTo-Json -Compress | Set-Content -LiteralPath "
          "$temporary -Encoding UTF8",
      "Move-Item -LiteralPath $temporary -Destination " + Q(state) + " -Force",
      "}",
      "} catch {}",
      "& schtasks.exe /Delete /TN " + Q(task) + " /F | Out-Null",
      "}",
  };
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

void schedule_windows(const fs::path& package_root, const fs::path& stage, const std::string& version,
                      const std::string& operation_id, const std::string& started_at,
                      const std::string& manifest_sha256) {
  // Must match the name in wrapper_script, which deletes the task by it.
  const std::string task = "eSUSQuorvel-Update-" + operation_id;
  const fs::path installed_helper = install_folder() / "apply-update-windows.ps1";
  std::error_code ec;
  if (!fs::is_regular_file(installed_helper, ec)) {
    throw UpdateError("Auxiliar de atualização Windows ausente na instalação atual.");
  }
  std::string helper_text = read_helper(installed_helper);
  // The mark is removed here because write_bytes below is given a new one; a helper that has its
  // own would otherwise end up with two.
  if (helper_text.rfind(BOM, 0) == 0) helper_text.erase(0, 3);
  // The helper is copied as text: bytes that are not UTF-8 would reach the
  // task as a script nobody wrote.
  if (!utf8::valid_text(helper_text)) throw UpdateError(HELPER_NOT_UTF8);
  const fs::path helper = stage / "apply-helper.ps1";
  write_bytes(helper, BOM + crlf(helper_text));
  const fs::path wrapper = stage / "apply.ps1";
  write_bytes(wrapper, BOM + wrapper_script(helper, package_root, config::paths().release_root, stage, version,
                                            operation_id, started_at, manifest_sha256));
  const std::string command =
      "\"" + powershell_program() + "\" -NoProfile -ExecutionPolicy Bypass -File \"" + wrapper.string() + "\"";
  start_windows_task(task, command);
}

json apply_update() {
  if (!config::paths().packaged_app_dir) {
    throw UpdateError("Este servidor executa o código fonte; atualização pelo dist desativada.");
  }
  // Taken before the record is read, so that the status check and the first set_state form one
  // step against another holder of the lock. The object lives until the function returns or
  // throws.
  ApplyLock busy = ApplyLock::try_take();
  const json current = read_application_state(false);
  const std::string status = text_of(current, "status");
  // The started task outlives this call and its lock, so the recorded status is what turns away a
  // second request meanwhile.
  if (status == "applying" || status == "downloading") throw UpdateError(OPERATION_RUNNING);

  const std::string operation_id = random_hex(12);
  const std::string started_at = timestamp_now();
  // The record names the release being applied: the staged feed's version
  // when it can be read, else the version of the record found.
  std::string requested_version = text_of(current, "version");
  // Only the version named in the record depends on this read, so an exception is ignored. The
  // release actually applied comes from verified_staged_release.
  try {
    std::ifstream in(stage_root() / "channel.json", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in || in.eof()) {
      if (auto staged = verify_feed(raw, platform_key())) requested_version = (*staged)["version"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  const json estimate = read_estimate();
  json details = json::object();
  details["operation_id"] = operation_id;
  details["started_at"] = started_at;
  details["phase"] = "verify_archive";
  details["phase_started_at"] = started_at;
  for (auto it = estimate.begin(); it != estimate.end(); ++it) details[it.key()] = it.value();
  // Set after the estimate is merged, so a field of the same name there cannot override it.
  details["maintenance_required"] = false;
  const std::string checking = "Conferindo o pacote baixado; serviços ainda ativos.";
  set_state("applying", checking, requested_version, details);

  std::string version;
  try {
    // The order matters: the archive is verified before it is extracted, and the extracted files
    // are verified before anything is scheduled. The manifest hash from that last check is handed
    // on to the helper.
    const StagedRelease staged = verified_staged_release(progress_callback("verify_archive", checking, "bytes"));
    version = staged.release["version"].get<std::string>();
    const std::string extracting = "Extraindo o pacote; serviços ainda ativos.";
    report_progress("extract", extracting);
    const fs::path root = extract_windows(staged.archive, staged.stage / "extracted", version,
                                          progress_callback("extract", extracting, "files"));
    const std::string verifying = "Validando assinatura e arquivos; serviços ainda ativos.";
    report_progress("verify_package", verifying);
    const std::string manifest_sha256 =
        verify_package(root, staged.release, progress_callback("verify_package", verifying, "files"));
    report_progress("schedule", "Iniciando o auxiliar da atualização; serviços ainda ativos.");
    schedule_windows(root, staged.stage, version, operation_id, started_at, manifest_sha256);
  } catch (const std::exception& e) {
    // The error may arrive after the task has already started. If the record still carries this
    // operation_id and shows a final status or a helper phase, it belongs to the helper and is
    // returned instead of being overwritten.
    const json now = read_application_state(false);
    if (text_of(now, "operation_id") == operation_id) {
      const std::string s = text_of(now, "status");
      if (s == "installed" || s == "rolled_back" || s == "failed" || is_helper_phase(text_of(now, "phase"))) return now;
    }
    log_operation_failure(e, "Falha ao aplicar a atualizacao; a aplicacao nao foi iniciada");
    // Back to ready, a status that the check at the top lets through, so the update can be
    // requested again.
    set_state("ready", std::string("A aplicação não foi iniciada: ") + administrator_text(e).value_or(UNEXPECTED_FAILURE),
              requested_version, estimate);
    throw;
  }

  json result = json::object();
  result["status"] = "applying";
  result["version"] = version;
  result["operation_id"] = operation_id;
  result["started_at"] = started_at;
  result["phase"] = "schedule";
  result["maintenance_required"] = false;
  for (auto it = estimate.begin(); it != estimate.end(); ++it) result[it.key()] = it.value();
  const json now = read_application_state(false);
  // The helper may have moved the record on by now; its fields replace the local ones, but only
  // when they are of this operation.
  if (text_of(now, "operation_id") == operation_id) {
    for (auto it = now.begin(); it != now.end(); ++it) result[it.key()] = it.value();
  }
  return result;
}

}  // namespace quorvel::update
